import { describe, expect, it } from "vitest";
import { addEntry, HISTORY_LIMIT, loadHistory, newEntry, saveHistory } from "../../src/history";
import { DEFAULT_SETTINGS, loadSettings, saveSettings } from "../../src/settings";
import { MemoryStorage } from "./memory-storage";

describe("settings", () => {
  it("round-trips what the user chose", () => {
    const storage = new MemoryStorage();
    const chosen = { ...DEFAULT_SETTINGS, microphone: "mic-2", autoInsert: false, silenceSeconds: 3.5, model: "/m.bin", shortcutMode: "hold" as const, soundCue: true };
    saveSettings(chosen, storage);
    expect(loadSettings(storage)).toEqual(chosen);
  });

  it("falls back to the defaults for damaged or foreign entries, one setting at a time", () => {
    const cases: [string, string, Partial<typeof DEFAULT_SETTINGS>][] = [
      ["not JSON", "{oops", {}],
      ["not an object", "42", {}],
      ["wrong types", '{"autoStart":"yes","silenceSeconds":"2","engine":7}', {}],
      ["silence out of range", '{"silenceSeconds":-1}', {}],
      ["silence too long", '{"silenceSeconds":3600}', {}],
      ["one good among bad", '{"autoStart":false,"microphone":null}', { autoStart: false }],
      ["unknown shortcut mode", '{"shortcutMode":"double-tap","soundCue":1}', {}],
    ];
    for (const [name, stored, expected] of cases) {
      const storage = new MemoryStorage();
      storage.setItem("quenwix.settings", stored);
      expect(loadSettings(storage), name).toEqual({ ...DEFAULT_SETTINGS, ...expected });
    }
  });
});

describe("history", () => {
  it("keeps the newest entries first and no more than the limit", () => {
    let entries = [] as ReturnType<typeof loadHistory>;
    for (let i = 0; i < HISTORY_LIMIT + 5; i++) entries = addEntry(entries, newEntry(`text ${i}`, 1000 + i));
    expect(entries.length).toBe(HISTORY_LIMIT);
    expect(entries[0].text).toBe(`text ${HISTORY_LIMIT + 4}`);
    expect(entries.at(-1)!.text).toBe("text 5");

    const storage = new MemoryStorage();
    saveHistory(entries, storage);
    expect(loadHistory(storage)).toEqual(entries);
  });

  it("replaces an edited entry in place of adding a second one", () => {
    const first = newEntry("helo world");
    let entries = addEntry([newEntry("older")], first);
    entries = addEntry(entries, { ...first, text: "hello world" });
    expect(entries.map((e) => e.text)).toEqual(["hello world", "older"]);
  });
});
