import { describe, expect, it } from "vitest";
import { SilenceDetector } from "../../src/audio/silence";

// A script of [level in dBFS, milliseconds] stretches, fed in 50 ms blocks;
// returns when the detector asked to stop, in ms from the start, or null.
function stopTime(limitMs: number, script: [number, number][]): number | null {
  const detector = new SilenceDetector(limitMs);
  let time = 0;
  for (const [db, ms] of script) {
    for (let t = 0; t < ms; t += 50) {
      time += 50;
      if (detector.push(db, 50)) return time;
    }
  }
  return null;
}

describe("SilenceDetector", () => {
  it("stops after the chosen stretch of silence that follows speech, and only then", () => {
    const quiet = -70;
    const speech = -20;
    const cases: [string, number, [number, number][], number | null][] = [
      ["speech then silence", 2000, [[quiet, 500], [speech, 1000], [quiet, 5000]], 3500],
      ["a shorter limit", 500, [[quiet, 500], [speech, 1000], [quiet, 5000]], 2000],
      ["pauses shorter than the limit", 2000, [[speech, 800], [quiet, 1500], [speech, 800], [quiet, 1500], [speech, 400], [quiet, 3000]], 7000],
      ["silence only: the user has not started yet", 2000, [[quiet, 20000]], null],
      ["a click is not speech", 2000, [[quiet, 500], [speech, 100], [quiet, 10000]], null],
      ["a limit of 0 never stops", 0, [[speech, 1000], [quiet, 20000]], null],
      ["speech that starts the recording", 1000, [[speech, 1500], [quiet, 3000]], 2500],
      ["a steady noisy room", 2000, [[-40, 3000], [-15, 1000], [-40, 5000]], 6000],
      ["breathing in a quiet room is not speech", 2000, [[-90, 1000], [-60, 5000]], null],
    ];
    for (const [name, limit, script, expected] of cases) expect(stopTime(limit, script), name).toBe(expected);
  });
});
