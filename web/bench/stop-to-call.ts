// The same step as wav.ts, timed inside the application's own web view: from
// the end of a recording (the recorded blocks in hand) to the moment the
// transcribe_audio call leaves with the recording as its bytes, for 10
// seconds and 10 minutes of audio. Each
// call is really made; its engine paths point nowhere, so it ends at once.
// Results go to the benchmark driver through window.report (report.js).
import { encodeWav } from "../src/audio/wav";
import { recordedBlocks } from "./blocks";

declare global {
  interface Window {
    report(id: string, value: unknown): void;
  }
}

const plans = [
  ["10 s", 10, 15],
  ["10 min", 600, 5],
] as const;

for (const [name, seconds, runs] of plans) {
  const blocks = recordedBlocks(seconds);
  for (let run = 0; run < runs; run++) {
    const start = performance.now();
    const wav = encodeWav(blocks);
    const call = window.quenwix!.invoke("transcribe_audio", {
      wav,
      executable: "/nonexistent/whisper-cli",
      model: "/nonexistent/ggml-base.bin",
    });
    const ms = performance.now() - start;
    const outcome = await call.then(
      () => "resolved",
      (error: unknown) => String(error),
    );
    window.report(name, { ms, bytes: wav.length, outcome });
  }
}
