// The same step as wav-json.ts, timed inside the application's own web view:
// from the end of a recording (the recorded blocks in hand) to the moment the
// transcribe_audio call leaves, for 10 seconds and 10 minutes of audio. Each
// call is really made; its engine paths point nowhere, so it ends at once.
// Results go to the benchmark driver through window.report (report.js).
import { encodeWav } from "../src/audio/wav";
import { transcribePayload } from "../src/wav-json";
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
    const json = transcribePayload(encodeWav(blocks), "/nonexistent/whisper-cli", "/nonexistent/ggml-base.bin");
    const call = window.quenwix!.invokeRaw!("transcribe_audio", json);
    const ms = performance.now() - start;
    const outcome = await call.then(
      () => "resolved",
      (error: unknown) => String(error),
    );
    window.report(name, { ms, bytes: json.length, outcome });
  }
}
