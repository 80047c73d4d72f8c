// The Dictate tab's card: the recorder with its level and times, the
// transcript, and inserting or copying it. It runs the dictation from the
// Start button, the keyboard, the system-wide shortcut and the window coming
// forward.

import { playCue } from "../audio/cue";
import { Recording } from "../audio/recorder";
import { elapsedText, MAX_SECONDS, remainingText } from "../audio/take";
import { insertTextIntoApp, onDictationShortcut, prepareEngine, transcribeAudio, type EngineOptions } from "../bridge";
import { Dictation, ENDING_TEXT, type ShortcutMode } from "../dictation";
import { newEntry, type Entry } from "../history";
import type { PageStore } from "../store";
import { applyReplacements, isOnlyNonSpeech } from "../transcript";
import { NOT_SET_UP } from "../views/setup-view";
import { element, setAvailable } from "./dom";
import type { Messages } from "./messages";
import type { TabName } from "./tabs";

export interface DictateParts {
  store: PageStore;
  messages: Messages;
  tabs: { select(name: TabName): void };
  history: { add(entry: Entry): void; showBusy(busy: boolean): void };
  microphone: { field: HTMLElement; refresh(): Promise<void> };
  shortcutMode(): ShortcutMode;
  engineOptions(): EngineOptions;
}

export class DictateCard {
  // Where messages about the next step after the setup go.
  readonly recorder = document.querySelector<HTMLDivElement>(".recorder")!;
  private readonly ui = {
    state: element<HTMLParagraphElement>("state"),
    endedBy: element<HTMLParagraphElement>("ended-by"),
    record: element<HTMLButtonElement>("record"),
    cancel: element<HTMLButtonElement>("cancel"),
    meter: element<HTMLDivElement>("meter"),
    meterFill: element<HTMLDivElement>("meter-fill"),
    elapsed: element<HTMLSpanElement>("elapsed"),
    remaining: element<HTMLSpanElement>("remaining"),
    transcript: element<HTMLTextAreaElement>("transcript"),
    insert: element<HTMLButtonElement>("insert"),
    transcriptActions: document.querySelector<HTMLDivElement>(".transcript .actions")!,
    copy: element<HTMLButtonElement>("copy"),
  };
  private readonly dictation: Dictation;
  // What a message about the dictation under way is shown next to: the
  // recorder, or the place an insertion was asked from.
  private cause: HTMLElement = this.recorder;
  // The transcript in the box as the history keeps it, until it is replaced.
  private entry: Entry | null = null;

  constructor(private readonly parts: DictateParts) {
    const { store, messages } = parts;
    const { settings } = store;
    const { ui } = this;
    this.dictation = new Dictation(
      {
        start: (autoStop) =>
          Recording.start(settings.microphone, settings.silenceSeconds * 1000, {
            level: (db) => this.showLevel(db),
            progress: (seconds) => this.showProgress(seconds),
            autoStop,
          }),
      },
      {
        transcribe: (wav) => {
          const { engine, model } = store.paths();
          return transcribeAudio(wav, engine, model, parts.engineOptions());
        },
        insert: (text) => insertTextIntoApp(text, settings.keepInClipboardHistory),
      },
      {
        ready: () => store.pathsReady(),
        options: () => ({ mode: parts.shortcutMode(), autoStart: settings.autoStart, autoInsert: settings.autoInsert }),
        prepare: (reply) => {
          if (isOnlyNonSpeech(reply)) return null;
          const text = applyReplacements(reply, settings.replacements);
          return text.trim() === "" ? null : text;
        },
        changed: () => this.render(),
        starting: () => {
          // The model loads while the user speaks; a failure there is the
          // transcription's to report, in its own words.
          const { engine, model } = store.paths();
          prepareEngine(engine, model, settings.keepReadySeconds).catch(() => {});
          messages.clear();
          this.cause = this.recorder;
          parts.tabs.select("dictate");
          ui.transcript.value = "";
          this.entry = null;
          this.showProgress(0);
        },
        started: (take) => {
          if (settings.soundCue) playCue("start");
          ui.record.focus();
          if (take.fellBack) {
            const text = "The chosen microphone is not connected; recording from the system default.";
            messages.show("info", "", text, parts.microphone.field);
          }
          void parts.microphone.refresh();
        },
        stopped: (ending) => {
          // With the mark the bridge sets on sending, times the page's own share of
          // the wait for a transcript (the benchmarks read it).
          performance.clearMarks("quenwix:stop");
          performance.mark("quenwix:stop");
          if (settings.soundCue) playCue("stop");
          if (ending === "limit") {
            const text = `The recording reached its longest length (${elapsedText(MAX_SECONDS)}) and was stopped.`;
            messages.show("info", "", text, this.recorder);
          }
        },
        transcribed: (text) => {
          ui.transcript.value = text;
          this.entry = newEntry(text);
          parts.history.add(this.entry);
        },
        failed: (title, error) => messages.error(title, error, this.cause),
      },
    );

    ui.record.addEventListener("click", () => {
      this.cause = this.recorder;
      this.dictation.recordButton();
    });
    ui.cancel.addEventListener("click", () => {
      this.dictation.cancel();
      if (this.dictation.phase !== "idle") return;
      this.showProgress(0);
      // Cancel hides itself with the recording.
      if (!ui.record.disabled) ui.record.focus();
    });
    ui.transcript.addEventListener("input", () => this.render());
    ui.insert.addEventListener("click", () => this.insertTranscript());
    ui.copy.addEventListener("click", () => void messages.copy(ui.transcript.value, ui.transcriptActions));

    // The shortcut, wherever the focus is; a window that comes forward without a
    // press (a click on its task bar entry) may start a recording by itself.
    void onDictationShortcut((state) => {
      if (state === "pressed" && this.dictation.phase === "idle") this.cause = this.recorder;
      if (state === "pressed") this.dictation.shortcutPressed();
      else this.dictation.shortcutReleased();
    }).catch((error) => messages.error("The dictation shortcut is not available", error));

    window.addEventListener("focus", () => {
      if (document.visibilityState === "visible") this.dictation.windowCameForward();
    });
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") this.dictation.windowCameForward();
    });
    window.addEventListener("pointerdown", () => this.dictation.pointerDown(), true);
    store.subscribe(() => this.render());
  }

  // A dictation is under way: nothing else can be inserted.
  get busy(): boolean {
    return this.dictation.phase !== "idle";
  }

  render() {
    const { ui, dictation, parts } = this;
    const phase = dictation.phase;
    const ready = parts.store.pathsReady();
    this.recorder.dataset.state = phase;
    ui.state.textContent = phase === "idle" && parts.store.state.setupLoaded && !ready ? NOT_SET_UP : dictation.status;
    const ended = dictation.endedBy;
    // The line keeps its room while empty, so that nothing below it moves.
    const showEnding = ended !== null && phase !== "starting" && phase !== "recording";
    ui.endedBy.textContent = showEnding ? ENDING_TEXT[ended] : "";
    if (ended !== null) ui.endedBy.dataset.ending = ended;
    else delete ui.endedBy.dataset.ending;
    const recordingNow = phase === "recording";
    ui.record.textContent = recordingNow ? "Stop" : phase === "starting" ? "Starting…" : "Start recording";
    setAvailable(ui.record, phase === "recording" || (phase === "idle" && ready));
    // Hidden but still taking its room, so that the Stop button does not move.
    ui.cancel.classList.toggle("invisible", !(phase === "recording" || phase === "starting" || phase === "transcribing"));
    ui.transcript.readOnly = phase !== "idle";
    const hasText = ui.transcript.value.trim() !== "";
    setAvailable(ui.insert, phase === "idle" && hasText);
    ui.copy.disabled = !hasText;
    parts.history.showBusy(phase !== "idle");
    if (!recordingNow) this.showLevel(-200);
  }

  // A text the user chose elsewhere (the history), with what comes of it shown beside `from`.
  insertFrom(text: string, from: HTMLElement) {
    if (this.dictation.phase !== "idle") return;
    this.parts.messages.clear();
    this.cause = from;
    this.dictation.insertText(text);
  }

  // The transcript in the box is no longer one the history keeps.
  forgetEntry() {
    this.entry = null;
  }

  // True when Escape was taken.
  escape(): boolean {
    const wasRecording = this.dictation.phase !== "idle";
    if (!this.dictation.escape()) return false;
    if (wasRecording) this.showProgress(0);
    return true;
  }

  // True when Enter, pressed on `target`, stopped the recording.
  enter(target: EventTarget | null): boolean {
    if (this.dictation.phase !== "recording") return false;
    // Other buttons and lists keep their own meaning of Enter.
    if ((target instanceof HTMLButtonElement && target !== this.ui.record) || target instanceof HTMLSelectElement) return false;
    this.dictation.enter();
    return true;
  }

  // The Start button, where it can act.
  focusRecord() {
    if (!this.ui.record.disabled) this.ui.record.focus();
  }

  private insertTranscript() {
    if (this.dictation.phase !== "idle") return;
    const text = this.ui.transcript.value;
    if (text.trim() === "") return;
    this.parts.messages.clear();
    this.cause = this.ui.transcriptActions;
    if (this.entry && this.entry.text !== text) {
      this.entry = { ...this.entry, text };
      this.parts.history.add(this.entry);
    }
    this.dictation.insertText(text);
  }

  private showLevel(db: number) {
    const fraction = Math.min(1, Math.max(0, (db + 60) / 60));
    this.ui.meterFill.style.transform = `scaleX(${fraction.toFixed(3)})`;
    this.ui.meter.setAttribute("aria-valuenow", String(Math.round(fraction * 100)));
  }

  private showProgress(seconds: number) {
    this.ui.elapsed.textContent = elapsedText(seconds);
    this.ui.elapsed.dataset.seconds = seconds.toFixed(2);
    this.ui.remaining.textContent = remainingText(seconds);
  }
}
