// The recording format the speech engine reads best: 16 kHz, one channel,
// 16-bit little-endian PCM in a plain 44-byte RIFF header.

export const SAMPLE_RATE = 16_000;
export const WAV_HEADER_BYTES = 44;
// The back end refuses a recording above this many bytes (decimal, not MiB).
export const WAV_LIMIT_BYTES = 20_000_000;
// The most samples a recording may hold and still be accepted: 624.99 s.
export const MAX_SAMPLES = Math.floor((WAV_LIMIT_BYTES - WAV_HEADER_BYTES) / 2);

const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

function writeAscii(bytes: Uint8Array, offset: number, text: string) {
  for (let i = 0; i < text.length; i++) bytes[offset + i] = text.charCodeAt(i);
}

// Takes the samples as the chunks they were recorded in, so that a ten-minute
// recording is copied once, straight into the file.
export function encodeWav(chunks: readonly Int16Array[], sampleRate = SAMPLE_RATE): Uint8Array {
  let samples = 0;
  for (const chunk of chunks) samples += chunk.length;
  const dataBytes = samples * 2;
  const bytes = new Uint8Array(WAV_HEADER_BYTES + dataBytes);
  const view = new DataView(bytes.buffer);
  writeAscii(bytes, 0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  writeAscii(bytes, 8, "WAVE");
  writeAscii(bytes, 12, "fmt ");
  view.setUint32(16, 16, true); // size of the format chunk
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // channels
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true); // bytes per second
  view.setUint16(32, 2, true); // bytes per frame
  view.setUint16(34, 16, true); // bits per sample
  writeAscii(bytes, 36, "data");
  view.setUint32(40, dataBytes, true);

  let offset = WAV_HEADER_BYTES;
  for (const chunk of chunks) {
    if (littleEndian) {
      // The header is 44 bytes long, so the samples start 2-byte aligned.
      new Int16Array(bytes.buffer, offset, chunk.length).set(chunk);
    } else {
      for (let i = 0; i < chunk.length; i++) view.setInt16(offset + i * 2, chunk[i], true);
    }
    offset += chunk.length * 2;
  }
  return bytes;
}

// Full scale is asymmetric in 16 bits: -1 maps to -32768 and +1 to 32767.
export function toPcm16(input: Float32Array, output = new Int16Array(input.length)): Int16Array {
  for (let i = 0; i < input.length; i++) {
    let s = input[i];
    if (Number.isNaN(s)) s = 0;
    else if (s < -1) s = -1;
    else if (s > 1) s = 1;
    output[i] = Math.round(s < 0 ? s * 32768 : s * 32767);
  }
  return output;
}
