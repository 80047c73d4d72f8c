// Sound files for Chromium's fake microphone.

import { writeFileSync } from "node:fs";

const RATE = 48_000;

// A 48 kHz mono 16-bit WAV of quiet, then a voice-like sound, then quiet.
// The fake microphone loops it, so the quiet tail is long enough for any
// silence setting the tests use.
export function writeSpeechLikeWav(path: string, leadSeconds = 0.6, speechSeconds = 1.4, tailSeconds = 8) {
  const total = Math.round((leadSeconds + speechSeconds + tailSeconds) * RATE);
  const pcm = new Int16Array(total);
  const start = Math.round(leadSeconds * RATE);
  const end = start + Math.round(speechSeconds * RATE);
  let noise = 1;
  for (let i = 0; i < total; i++) {
    noise = (Math.imul(noise, 1103515245) + 12345) >>> 0;
    let s = ((noise >>> 16) / 65536 - 0.5) * 0.0004; // a quiet room, about -75 dBFS
    if (i >= start && i < end) {
      const t = (i - start) / RATE;
      // A 150 Hz voice with harmonics, its loudness moving like syllables.
      const envelope = 0.6 + 0.4 * Math.sin(2 * Math.PI * 4 * t);
      s += envelope * 0.25 * (Math.sin(2 * Math.PI * 150 * t) + 0.5 * Math.sin(2 * Math.PI * 300 * t) + 0.25 * Math.sin(2 * Math.PI * 450 * t));
    }
    pcm[i] = Math.max(-32768, Math.min(32767, Math.round(s * 32767)));
  }
  const bytes = Buffer.alloc(44 + pcm.length * 2);
  bytes.write("RIFF", 0, "ascii");
  bytes.writeUInt32LE(36 + pcm.length * 2, 4);
  bytes.write("WAVE", 8, "ascii");
  bytes.write("fmt ", 12, "ascii");
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(RATE, 24);
  bytes.writeUInt32LE(RATE * 2, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36, "ascii");
  bytes.writeUInt32LE(pcm.length * 2, 40);
  Buffer.from(pcm.buffer).copy(bytes, 44);
  writeFileSync(path, bytes);
}
