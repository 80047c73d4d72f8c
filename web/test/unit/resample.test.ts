import { describe, expect, it } from "vitest";
import { Resampler } from "../../src/audio/resample";

function tone(frequency: number, rate: number, count: number, amplitude = 0.5) {
  return Float32Array.from({ length: count }, (_, i) => amplitude * Math.sin((2 * Math.PI * frequency * i) / rate));
}

function resampleAll(input: Float32Array, from: number, to: number) {
  const resampler = new Resampler(from, to);
  const head = resampler.process(input);
  const tail = resampler.flush();
  const out = new Float32Array(head.length + tail.length);
  out.set(head);
  out.set(tail, head.length);
  return out;
}

function rms(samples: Float32Array) {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / samples.length);
}

describe("Resampler", () => {
  it("produces one output sample per output period of input", () => {
    const cases: [number, number, number, number][] = [
      // from rate, to rate, input samples, output samples
      [48000, 16000, 48000, 16000],
      [44100, 16000, 44100, 16000],
      [48000, 16000, 1000, 334],
      [96000, 16000, 7, 2],
      [8000, 16000, 800, 1600],
      [16000, 16000, 123, 123],
      [48000, 16000, 0, 0],
    ];
    for (const [from, to, count, expected] of cases) {
      expect(resampleAll(new Float32Array(count), from, to).length, `${from} -> ${to}, ${count}`).toBe(expected);
    }
  });

  it("keeps a speech-band tone's amplitude and phase", () => {
    for (const from of [48000, 44100]) {
      const out = resampleAll(tone(440, from, from), from, 16000);
      const expected = tone(440, 16000, 16000);
      // Away from the edges, where the input starts and ends abruptly.
      for (let i = 200; i < 15800; i += 37) expect(out[i]).toBeCloseTo(expected[i], 2);
    }
  });

  it("passes silence and a constant level through unchanged", () => {
    const out = resampleAll(new Float32Array(4800).fill(0.25), 48000, 16000);
    for (let i = 100; i < 1500; i++) expect(out[i]).toBeCloseTo(0.25, 5);
  });

  it("removes tones above the output's Nyquist frequency instead of folding them into speech", () => {
    for (const frequency of [9000, 12000, 20000]) {
      const out = resampleAll(tone(frequency, 48000, 48000), 48000, 16000);
      // Over 40 dB down from the input's level.
      expect(rms(out.subarray(200, 15800)), `${frequency} Hz`).toBeLessThan(0.5 * Math.SQRT1_2 * 0.01);
    }
  });

  it("gives the same output whatever the sizes of the blocks it is fed", () => {
    const input = tone(300, 44100, 20000).map((s, i) => s + 0.1 * Math.sin(i * 0.37));
    const whole = resampleAll(input, 44100, 16000);
    const resampler = new Resampler(44100, 16000);
    const pieces: number[] = [];
    let seed = 7;
    for (let at = 0; at < input.length; ) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      const size = 1 + (seed % 700);
      pieces.push(...resampler.process(input.subarray(at, at + size)));
      at += size;
    }
    pieces.push(...resampler.flush());
    expect(pieces.length).toBe(whole.length);
    for (let i = 0; i < whole.length; i++) expect(pieces[i]).toBeCloseTo(whole[i], 6);
  });
});
