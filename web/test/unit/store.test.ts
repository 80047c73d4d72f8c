import { describe, expect, it } from "vitest";
import type { SpeechSetup } from "../../src/bridge";
import { loadSettings } from "../../src/settings";
import { PageStore } from "../../src/store";
import { MemoryStorage } from "./memory-storage";

const FOUND: SpeechSetup = {
  engine: "/usr/bin/whisper-cli",
  model: "/speech/ggml-base.bin",
  model_url: "https://models.example.org/ggml-base.bin",
  model_size_mb: 141,
  directory: "/speech",
};

describe("PageStore", () => {
  it("uses the chosen path, else the found one, and forgets a choice that is empty or the found path", () => {
    const cases: { setup: SpeechSetup | null; entered: string; model: string; saved: string | null }[] = [
      { setup: FOUND, entered: "/mine/ggml-small.bin", model: "/mine/ggml-small.bin", saved: "/mine/ggml-small.bin" },
      { setup: FOUND, entered: "", model: FOUND.model!, saved: null },
      { setup: FOUND, entered: FOUND.model!, model: FOUND.model!, saved: null },
      { setup: { ...FOUND, model: null }, entered: "", model: "", saved: null },
      { setup: null, entered: "/mine/ggml-small.bin", model: "/mine/ggml-small.bin", saved: "/mine/ggml-small.bin" },
      { setup: null, entered: "", model: "", saved: null },
    ];
    for (const { setup, entered, model, saved } of cases) {
      const storage = new MemoryStorage();
      const store = new PageStore(storage);
      store.stage({ setup });
      store.choose("model", entered);
      expect(store.paths().model, `${entered} with ${setup?.model}`).toBe(model);
      expect(loadSettings(storage).model).toBe(saved);
      expect(store.pathsReady()).toBe(model !== "" && store.paths().engine !== "");
    }
  });

  it("tells its listeners in order on update and changed, and no one on stage or save", () => {
    const store = new PageStore(new MemoryStorage());
    const told: string[] = [];
    store.subscribe(() => told.push(`first: ${store.state.setupLoaded}`));
    store.subscribe(() => told.push("second"));
    store.stage({ setup: FOUND });
    store.save({ soundCue: true });
    store.choose("engine", "/mine/whisper-cli");
    expect(told).toEqual([]);
    store.update({ setupLoaded: true });
    store.changed();
    expect(told).toEqual(["first: true", "second", "first: true", "second"]);
    expect(store.paths()).toEqual({ engine: "/mine/whisper-cli", model: FOUND.model });
    expect(store.settings.soundCue).toBe(true);
  });
});
