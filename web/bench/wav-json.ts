// Time from the end of a recording to the transcribe_audio call: the WAV file
// made from the recorded blocks, then its JSON payload. Prints medians for
// 10 seconds and 10 minutes of 16 kHz mono 16-bit audio, beside the plain way
// (an array of numbers through JSON.stringify) as the yardstick.
//
//   npm run bench

import { encodeWav } from "../src/audio/wav";
import { median, recordedBlocks, time } from "./blocks";
import { transcribePayload } from "../src/wav-json";

const executable = "/usr/local/bin/whisper-cli";
const model = "/home/user/.local/share/com.quenwix.desktop/speech/ggml-base.bin";

console.log("recording   wav bytes   JSON bytes   encode ms   payload ms   total ms   plain ms   plain/total");
for (const [name, seconds, runs] of [
  ["10 s", 10, 31],
  ["10 min", 600, 7],
] as const) {
  const blocks = recordedBlocks(seconds);
  const wav = encodeWav(blocks);
  const json = transcribePayload(wav, executable, model);
  // Warm up both ways once.
  time(2, () => transcribePayload(encodeWav(blocks), executable, model));
  const encode = time(runs, () => encodeWav(blocks));
  const payload = time(runs, () => transcribePayload(wav, executable, model));
  const total = time(runs, () => transcribePayload(encodeWav(blocks), executable, model));
  const plain = time(Math.min(runs, 5), () => {
    const bytes = encodeWav(blocks);
    const numbers = new Array<number>(bytes.length);
    for (let i = 0; i < bytes.length; i++) numbers[i] = bytes[i];
    return JSON.stringify({ wav: numbers, executable, model });
  });
  console.log(
    `${name.padEnd(9)} ${String(wav.length).padStart(11)} ${String(json.length).padStart(12)}` +
      ` ${encode.toFixed(1).padStart(11)} ${payload.toFixed(1).padStart(12)} ${total.toFixed(1).padStart(10)}` +
      ` ${plain.toFixed(1).padStart(10)} ${(plain / total).toFixed(1).padStart(12)}x`,
  );
}
