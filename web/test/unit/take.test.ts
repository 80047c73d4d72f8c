import { describe, expect, it } from "vitest";
import { MAX_SECONDS, remainingText, Take } from "../../src/audio/take";
import { encodeWav, MAX_SAMPLES, WAV_LIMIT_BYTES } from "../../src/audio/wav";

describe("Take", () => {
  it("stops at the longest recording the back end accepts, cutting the last block", () => {
    const take = new Take();
    const block = new Int16Array(800).fill(7);
    let blocks = 0;
    while (!take.keep(block)) blocks++;
    expect(take.samples).toBe(MAX_SAMPLES);
    expect(blocks).toBe(Math.floor(MAX_SAMPLES / 800));
    expect(take.keep(block)).toBe(true);
    expect(take.samples).toBe(MAX_SAMPLES);
    // Exactly the limit: the largest file the back end takes.
    expect(encodeWav(take.chunks).length).toBe(WAV_LIMIT_BYTES);
  });
});

describe("remainingText", () => {
  it("shows the time left only in the last minute", () => {
    const cases: [number, string][] = [
      [0, ""],
      [300, ""],
      [MAX_SECONDS - 61, ""],
      [MAX_SECONDS - 60, "1:00 left"],
      [MAX_SECONDS - 9.5, "0:09 left"],
      [MAX_SECONDS, "0:00 left"],
    ];
    for (const [seconds, expected] of cases) expect(remainingText(seconds), `${seconds}`).toBe(expected);
  });
});
