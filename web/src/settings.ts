// What the page remembers between runs, in the web view's local storage.

import { SHORTCUT_MODES, type ShortcutMode } from "./dictation";
import { AUTOMATIC_LANGUAGE, isLanguage } from "./languages";
import type { Replacement } from "./transcript";

export interface Settings {
  microphone: string; // device id; "" for the system's default
  autoStart: boolean; // start recording when the window comes to the front without a press; a saved choice is kept
  shortcutMode: ShortcutMode | null; // how presses and releases of the shortcut drive a recording; null: what suits the desktop
  soundCue: boolean; // a tone when a recording starts and stops
  autoInsert: boolean; // insert the transcript as soon as it arrives
  keepInClipboardHistory: boolean; // let the system's clipboard history keep what is inserted
  silenceSeconds: number; // stop after this much silence following speech; 0 = never
  engine: string | null; // chosen paths; null follows what the setup found
  model: string | null;
  language: string; // a whisper-cli language code, or "auto" to let the engine detect it
  translate: boolean; // into English
  vocabulary: string; // names and terms, one a line or comma-separated, as typed
  replacements: Replacement[]; // applied to every transcript
  keepReadySeconds: number | null; // how long the speech model stays loaded after use; null: always, 0: never
}

// The choices of "Keep the speech model ready", in the order Settings offers them.
export const KEEP_READY_CHOICES: { seconds: number | null; label: string }[] = [
  { seconds: 60, label: "1 minute" },
  { seconds: 300, label: "5 minutes" },
  { seconds: 900, label: "15 minutes" },
  { seconds: 3600, label: "1 hour" },
  { seconds: null, label: "Always" },
  { seconds: 0, label: "Never" },
];

export const DEFAULT_SETTINGS: Settings = {
  microphone: "",
  // The shortcut drives dictation; a window that records by itself on coming
  // forward is a choice, not a surprise.
  autoStart: false,
  shortcutMode: null,
  soundCue: false,
  autoInsert: true,
  keepInClipboardHistory: false,
  silenceSeconds: 2,
  engine: null,
  model: null,
  language: AUTOMATIC_LANGUAGE,
  translate: false,
  vocabulary: "",
  replacements: [],
  keepReadySeconds: 300,
};

const KEY = "quenwix.settings";
export const MAX_SILENCE_SECONDS = 30;

function pick<T>(value: unknown, fallback: T, valid: (v: unknown) => boolean): T {
  return valid(value) ? (value as T) : fallback;
}

const isString = (v: unknown) => typeof v === "string";
const isPath = (v: unknown) => v === null || typeof v === "string";
const isReplacements = (v: unknown) =>
  Array.isArray(v) &&
  v.every((r) => r && typeof r === "object" && typeof r.from === "string" && typeof r.to === "string");

export function loadSettings(storage: Storage = localStorage): Settings {
  let saved: Record<string, unknown> = {};
  try {
    const parsed = JSON.parse(storage.getItem(KEY) ?? "{}");
    if (parsed && typeof parsed === "object") saved = parsed;
  } catch {
    // A damaged entry is forgotten rather than stopping the page.
  }
  const d = DEFAULT_SETTINGS;
  return {
    microphone: pick(saved.microphone, d.microphone, isString),
    autoStart: pick(saved.autoStart, d.autoStart, (v) => typeof v === "boolean"),
    shortcutMode: pick(saved.shortcutMode, d.shortcutMode, (v) => v === null || SHORTCUT_MODES.includes(v as ShortcutMode)),
    soundCue: pick(saved.soundCue, d.soundCue, (v) => typeof v === "boolean"),
    autoInsert: pick(saved.autoInsert, d.autoInsert, (v) => typeof v === "boolean"),
    keepInClipboardHistory: pick(saved.keepInClipboardHistory, d.keepInClipboardHistory, (v) => typeof v === "boolean"),
    silenceSeconds: pick(
      saved.silenceSeconds,
      d.silenceSeconds,
      (v) => typeof v === "number" && v >= 0 && v <= MAX_SILENCE_SECONDS,
    ),
    engine: pick(saved.engine, d.engine, isPath),
    model: pick(saved.model, d.model, isPath),
    language: pick(saved.language, d.language, isLanguage),
    translate: pick(saved.translate, d.translate, (v) => typeof v === "boolean"),
    vocabulary: pick(saved.vocabulary, d.vocabulary, isString),
    replacements: pick(saved.replacements, d.replacements, isReplacements),
    keepReadySeconds: pick(saved.keepReadySeconds, d.keepReadySeconds, (v) =>
      KEEP_READY_CHOICES.some((choice) => choice.seconds === v),
    ),
  };
}

export function saveSettings(settings: Settings, storage: Storage = localStorage) {
  try {
    storage.setItem(KEY, JSON.stringify(settings));
  } catch {
    // Storage full or disabled: the settings still hold for this session.
  }
}
