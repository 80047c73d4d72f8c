// The transcribe_audio payload as UTF-8 JSON text, written straight into one
// byte buffer: the recording travels as one decimal number per byte, so a
// ten-minute recording becomes some 65 MB of text. Writing the digits from a
// table avoids building (and then stringifying) millions of JS numbers.

// For each byte value: its digits and a comma as four little-endian bytes in
// one word (padding past the comma is overwritten by the next value), so the
// loop writes one word per byte and advances by the real length.
const DIGITS = new Uint32Array(256);
const LENGTHS = new Uint8Array(256);
for (let value = 0; value < 256; value++) {
  const text = `${value},`;
  let word = 0;
  for (let i = 0; i < text.length; i++) word |= text.charCodeAt(i) << (8 * i);
  DIGITS[value] = word >>> 0;
  LENGTHS[value] = text.length;
}

const encoder = new TextEncoder();

function appendAscii(out: Uint8Array, at: number, text: string): number {
  for (let i = 0; i < text.length; i++) out[at + i] = text.charCodeAt(i);
  return at + text.length;
}

// `{"wav":[...],"executable":"...","model":"..."}`, keys in the order the
// back end decodes them.
export function transcribePayload(wav: Uint8Array, executable: string, model: string): Uint8Array {
  const paths = `,"executable":${JSON.stringify(executable)},"model":${JSON.stringify(model)}}`;
  const pathBytes = encoder.encode(paths);
  const head = '{"wav":[';
  // Four bytes a value at most; the last word written may reach 3 bytes past
  // the last comma, which the closing bracket and the paths then cover.
  const out = new Uint8Array(head.length + wav.length * 4 + 4 + pathBytes.length);
  const view = new DataView(out.buffer);
  let at = appendAscii(out, 0, head);
  const digits = DIGITS;
  const lengths = LENGTHS;
  for (let i = 0; i < wav.length; i++) {
    const value = wav[i];
    view.setUint32(at, digits[value], true);
    at += lengths[value];
  }
  if (wav.length > 0) at--; // the comma after the last number
  out[at++] = 0x5d; // ]
  out.set(pathBytes, at);
  at += pathBytes.length;
  return out.subarray(0, at);
}
