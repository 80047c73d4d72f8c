// How a dictation goes, as Settings sets it: how the shortcut records, the
// tones, starting and inserting by themselves, the clipboard history, the
// silence that stops a recording; the desktop's own part in the shortcut;
// and the microphone, chosen on the Dictate tab.

import { listMicrophones } from "../audio/recorder";
import { desktopSetup } from "../bridge";
import type { ShortcutMode } from "../dictation";
import { MAX_SILENCE_SECONDS, type Settings } from "../settings";
import type { PageStore } from "../store";
import { defaultShortcutMode, renderDesktopView } from "../views/desktop-view";
import { element } from "./dom";
import type { Messages } from "./messages";

type Choice = "autoStart" | "soundCue" | "autoInsert" | "keepInClipboardHistory";

export class DictationSettings {
  private readonly microphone = element<HTMLSelectElement>("microphone");
  // Where a message about the microphone goes.
  readonly microphoneField = this.microphone.closest<HTMLElement>(".field")!;
  private readonly shortcutModeField = element<HTMLSelectElement>("shortcut-mode");
  private readonly silence = element<HTMLInputElement>("silence");
  private readonly desktop = {
    desktopBox: element<HTMLDivElement>("desktop-box"),
    desktopSteps: element<HTMLOListElement>("desktop-steps"),
    desktopLines: element<HTMLPreElement>("desktop-lines"),
    desktopCopy: element<HTMLButtonElement>("desktop-copy"),
    desktopClipboard: element<HTMLParagraphElement>("desktop-clipboard"),
  };

  constructor(
    private readonly store: PageStore,
    messages: Messages,
  ) {
    const { settings } = store;
    const { shortcutModeField, silence, microphone, desktop } = this;
    this.checkbox("auto-start", "autoStart");
    shortcutModeField.value = this.shortcutMode();
    this.checkbox("sound-cue", "soundCue");
    shortcutModeField.addEventListener("change", () => {
      store.save({ shortcutMode: shortcutModeField.value as ShortcutMode });
    });
    this.checkbox("auto-insert", "autoInsert");
    silence.value = String(settings.silenceSeconds);
    this.checkbox("keep-in-history", "keepInClipboardHistory");
    silence.addEventListener("change", () => {
      const value = Number(silence.value);
      if (silence.value.trim() !== "" && Number.isFinite(value)) {
        store.save({ silenceSeconds: Math.min(Math.max(value, 0), MAX_SILENCE_SECONDS) });
      }
      silence.value = String(settings.silenceSeconds);
    });

    microphone.addEventListener("change", () => store.save({ microphone: microphone.value }));
    navigator.mediaDevices?.addEventListener?.("devicechange", () => void this.refreshMicrophones());

    desktop.desktopCopy.addEventListener("click", () => {
      void messages.copy(desktop.desktopLines.textContent ?? "", desktop.desktopCopy.parentElement!);
    });
  }

  // What the shortcut does: the user's choice, else what suits the desktop.
  shortcutMode(): ShortcutMode {
    return this.store.settings.shortcutMode ?? defaultShortcutMode(this.store.state.desktop);
  }

  // Only a Wayland session has something to say here; a back end that cannot
  // tell leaves the section out rather than alarm the user.
  loadDesktop() {
    desktopSetup().then(
      (found) => {
        this.store.stage({ desktop: found });
        renderDesktopView(this.desktop, found);
        this.shortcutModeField.value = this.shortcutMode();
        this.store.changed();
      },
      () => renderDesktopView(this.desktop, null),
    );
  }

  async refreshMicrophones() {
    const devices = await listMicrophones();
    const chosen = this.store.settings.microphone;
    const options = [new Option("System default", "")];
    devices.forEach((device, index) => {
      options.push(new Option(device.label || `Microphone ${index + 1}`, device.deviceId));
    });
    if (chosen && !devices.some((d) => d.deviceId === chosen)) {
      options.push(new Option("The chosen microphone (not connected)", chosen));
    }
    this.microphone.replaceChildren(...options);
    this.microphone.value = chosen;
  }

  private checkbox(id: string, key: Choice) {
    const box = element<HTMLInputElement>(id);
    box.checked = this.store.settings[key];
    box.addEventListener("change", () => this.store.save({ [key]: box.checked } as Partial<Settings>));
  }
}
