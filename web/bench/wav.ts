// Time from the end of a recording to the transcribe_audio call in Node: the
// WAV file made from the recorded blocks, which the call then sends as its
// bytes. Prints medians for 10 seconds and 10 minutes of 16 kHz mono 16-bit
// audio.
//
//   npm run bench

import { encodeWav } from "../src/audio/wav";
import { recordedBlocks, time } from "./blocks";

console.log("recording   wav bytes   encode ms");
for (const [name, seconds, runs] of [
  ["10 s", 10, 31],
  ["10 min", 600, 7],
] as const) {
  const blocks = recordedBlocks(seconds);
  const wav = encodeWav(blocks);
  time(2, () => encodeWav(blocks));
  const encode = time(runs, () => encodeWav(blocks));
  console.log(`${name.padEnd(9)} ${String(wav.length).padStart(11)} ${encode.toFixed(1).padStart(11)}`);
}
