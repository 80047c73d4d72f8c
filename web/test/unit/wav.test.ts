import { describe, expect, it } from "vitest";
import { encodeWav, MAX_SAMPLES, toPcm16, WAV_HEADER_BYTES, WAV_LIMIT_BYTES } from "../../src/audio/wav";

function ascii(bytes: Uint8Array, from: number, to: number) {
  return String.fromCharCode(...bytes.subarray(from, to));
}

describe("encodeWav", () => {
  it("writes a 16-bit mono PCM header that describes the data", () => {
    const bytes = encodeWav([new Int16Array(3), new Int16Array(2)], 16000);
    const view = new DataView(bytes.buffer, bytes.byteOffset);
    const fields: [string, unknown, unknown][] = [
      ["RIFF marker", ascii(bytes, 0, 4), "RIFF"],
      ["RIFF size", view.getUint32(4, true), 36 + 10],
      ["WAVE marker", ascii(bytes, 8, 12), "WAVE"],
      ["fmt marker", ascii(bytes, 12, 16), "fmt "],
      ["fmt size", view.getUint32(16, true), 16],
      ["format PCM", view.getUint16(20, true), 1],
      ["channels", view.getUint16(22, true), 1],
      ["sample rate", view.getUint32(24, true), 16000],
      ["byte rate", view.getUint32(28, true), 32000],
      ["block align", view.getUint16(32, true), 2],
      ["bits", view.getUint16(34, true), 16],
      ["data marker", ascii(bytes, 36, 40), "data"],
      ["data size", view.getUint32(40, true), 10],
      ["file length", bytes.length, 44 + 10],
    ];
    for (const [name, actual, expected] of fields) expect(actual, name).toBe(expected);
  });

  it("stores the samples of every chunk in order, little-endian", () => {
    const bytes = encodeWav([Int16Array.of(-32768, 0, 1), Int16Array.of(32767, -2)]);
    expect([...bytes.subarray(WAV_HEADER_BYTES)]).toEqual([0x00, 0x80, 0, 0, 1, 0, 0xff, 0x7f, 0xfe, 0xff]);
  });

  it("writes an empty recording as a bare header", () => {
    const bytes = encodeWav([]);
    expect(bytes.length).toBe(WAV_HEADER_BYTES);
    expect(new DataView(bytes.buffer).getUint32(40, true)).toBe(0);
  });

  it("keeps the longest recording within the size the back end accepts", () => {
    expect(WAV_HEADER_BYTES + MAX_SAMPLES * 2).toBeLessThanOrEqual(WAV_LIMIT_BYTES);
    expect(WAV_HEADER_BYTES + (MAX_SAMPLES + 1) * 2).toBeGreaterThan(WAV_LIMIT_BYTES);
    // Ten minutes of speech fit.
    expect(MAX_SAMPLES / 16000).toBeGreaterThan(600);
  });
});

describe("toPcm16", () => {
  it("maps full scale to the 16-bit range and clips beyond it", () => {
    const cases: [number, number][] = [
      [0, 0],
      [1, 32767],
      [-1, -32768],
      [0.5, 16384],
      [-0.5, -16384],
      [1e-6, 0],
      [3, 32767],
      [-3, -32768],
      [NaN, 0],
    ];
    const out = toPcm16(Float32Array.from(cases.map(([input]) => input)));
    expect([...out]).toEqual(cases.map(([, expected]) => expected));
  });
});
