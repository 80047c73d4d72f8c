import { describe, expect, it } from "vitest";
import { transcribePayload } from "../../src/wav-json";

const decoder = new TextDecoder("utf-8", { fatal: true });

function parse(bytes: Uint8Array) {
  return JSON.parse(decoder.decode(bytes));
}

describe("transcribePayload", () => {
  const allValues = Uint8Array.from({ length: 256 }, (_, i) => i);
  const noise = Uint8Array.from({ length: 10_000 }, (_, i) => (i * 7919 + (i >> 3)) & 0xff);

  it("writes every byte as its number, in order", () => {
    const cases: [string, Uint8Array][] = [
      ["empty", new Uint8Array(0)],
      ["one zero", Uint8Array.of(0)],
      ["one 255", Uint8Array.of(255)],
      ["every value", allValues],
      ["noise", noise],
      ["a view into a larger buffer", allValues.subarray(100, 110)],
    ];
    for (const [name, wav] of cases) {
      expect(parse(transcribePayload(wav, "/e", "/m")), name).toEqual({ wav: [...wav], executable: "/e", model: "/m" });
    }
  });

  it("writes the paths as JSON strings whatever they hold", () => {
    const paths = [
      "",
      "/usr/local/bin/whisper-cli",
      String.raw`C:\Program Files\whisper\whisper-cli.exe`,
      '/tmp/a "quoted" name',
      "/home/zoë/模型/ggml-base.bin",
      "/tmp/emoji 🎙️",
      "/tmp/control\u0001\n\t",
    ];
    for (const path of paths) {
      const payload = parse(transcribePayload(Uint8Array.of(1, 2), path, `${path}.bin`));
      expect(payload.executable).toBe(path);
      expect(payload.model).toBe(`${path}.bin`);
    }
  });

  it("puts the keys in the order the back end reads them", () => {
    const text = decoder.decode(transcribePayload(Uint8Array.of(82, 73), "/e", "/m"));
    expect(text).toBe('{"wav":[82,73],"executable":"/e","model":"/m"}');
  });
});
