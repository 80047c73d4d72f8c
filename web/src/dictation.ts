// One dictation at a time: from the press (or the click) that opens the
// microphone to the transcript landing in the other application. The
// microphone and the back end are passed in, so that every path through the
// phases can be driven without a browser.

import { WAV_HEADER_BYTES } from "./audio/wav";

export type Phase = "idle" | "starting" | "recording" | "transcribing" | "inserting";

// How the dictation shortcut drives a recording.
export type ShortcutMode = "toggle-and-hold" | "toggle" | "hold";
export const SHORTCUT_MODES: readonly ShortcutMode[] = ["toggle-and-hold", "toggle", "hold"];

// What ended a recording, shown to the user so that a release that stopped a
// recording by surprise explains itself.
export type Ending = "press" | "release" | "enter" | "button" | "silence" | "limit";

export const ENDING_TEXT: Record<Ending, string> = {
  press: "Stopped by pressing the shortcut again",
  release: "Stopped on releasing the shortcut (hold to talk)",
  enter: "Stopped with Enter",
  button: "Stopped with the Stop button",
  silence: "Stopped after a silence",
  limit: "Stopped at the longest recording length",
};

// A press held at least this long is push-to-talk: its release stops the
// recording. A quicker tap leaves the recording running for a second press.
export const HOLD_THRESHOLD_MS = 300;
// A window that comes forward starts a recording after this delay, so that a
// click into it (the user reaching for a control) can call the start off.
export const FOCUS_START_DELAY_MS = 150;
// The shortcut's press brings the window forward too; a focus this close to a
// press is that press's, and the press has already decided what to do.
export const PRESS_FOCUS_WINDOW_MS = 1000;

export type AutoStop = "silence" | "limit";

// A recording in progress.
export interface Take {
  readonly heardSpeech: boolean;
  readonly fellBack: boolean; // the chosen microphone was missing
  finish(): Promise<Uint8Array>;
  cancel(): void;
}

export interface Recorder {
  // Opens the microphone; `autoStop` is called when the take ends by itself.
  start(autoStop: (reason: AutoStop) => void): Promise<Take>;
}

export interface Backend {
  transcribe(wav: Uint8Array): Promise<string>;
  insert(text: string): Promise<void>;
}

export interface DictationOptions {
  mode: ShortcutMode;
  autoStart: boolean; // the focus fallback
  autoInsert: boolean;
}

// What the page does around the phases: showing, remembering, sounding.
export interface DictationView {
  ready(): boolean; // an engine and a model are chosen
  options(): DictationOptions;
  // The transcript as the user gets it, or null when nothing was said.
  prepare(reply: string): string | null;
  changed(): void;
  starting(): void;
  started(take: Take): void;
  stopped(ending: Ending): void;
  transcribed(text: string): void;
  failed(title: string, error: unknown): void;
}

const NOT_SET_UP = "Choose the speech engine and a model in Settings.";

export class Dictation {
  phase: Phase = "idle";
  status = "Ready";
  endedBy: Ending | null = null;

  private take: Take | null = null;
  // Bumped by every cancel: a reply that arrives for older work is dropped.
  private generation = 0;
  // The press being held: when it went down, and whether it may end the
  // recording on its release.
  private heldSince: number | null = null;
  private heldStarts = false;
  private lastPressAt = -Infinity;
  // A stop asked for while the microphone was still opening.
  private pendingStop: Ending | null = null;
  private focusTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly recorder: Recorder,
    private readonly backend: Backend,
    private readonly view: DictationView,
    private readonly now: () => number = () => performance.now(),
  ) {}

  // ---- Events ----------------------------------------------------------------

  shortcutPressed() {
    const at = this.now();
    this.lastPressAt = at;
    this.cancelFocusStart();
    // The system drops repeats; a second press without a release is one too.
    if (this.heldSince !== null) return;
    this.heldSince = at;
    this.heldStarts = false;
    const mode = this.view.options().mode;
    switch (this.phase) {
      case "idle":
        this.heldStarts = true;
        void this.start("shortcut");
        return;
      case "starting":
        if (mode === "hold") this.heldStarts = true;
        else this.pendingStop = "press";
        return;
      case "recording":
        // Hold only: a recording begun otherwise is held from here on.
        if (mode === "hold") this.heldStarts = true;
        else void this.stop("press");
        return;
      default:
        // Transcribing or inserting: the press and its release mean nothing.
        return;
    }
  }

  shortcutReleased() {
    if (this.heldSince === null) return;
    const held = this.now() - this.heldSince;
    const mayStop = this.heldStarts;
    this.heldSince = null;
    this.heldStarts = false;
    if (!mayStop) return;
    const mode = this.view.options().mode;
    const hold = mode === "hold" || (mode === "toggle-and-hold" && held >= HOLD_THRESHOLD_MS);
    if (!hold) return;
    if (this.phase === "recording") void this.stop("release");
    else if (this.phase === "starting") this.pendingStop = "release";
  }

  // The window came forward (shown or focused).
  windowCameForward() {
    if (!this.mayStartOnFocus()) return;
    this.cancelFocusStart();
    this.focusTimer = setTimeout(() => {
      this.focusTimer = undefined;
      if (this.mayStartOnFocus()) void this.start("focus");
    }, FOCUS_START_DELAY_MS);
  }

  // A pointer press in the window: the user reaches for a control.
  pointerDown() {
    this.cancelFocusStart();
  }

  recordButton() {
    if (this.phase === "recording") void this.stop("button");
    else void this.start("button");
  }

  // True when Enter was taken.
  enter(): boolean {
    if (this.phase !== "recording") return false;
    void this.stop("enter");
    return true;
  }

  // True when Escape was taken.
  escape(): boolean {
    if (this.phase === "idle" || this.phase === "inserting") return false;
    this.cancel();
    return true;
  }

  cancel() {
    if (this.phase === "recording") {
      this.take?.cancel();
      this.take = null;
    } else if (this.phase !== "starting" && this.phase !== "transcribing") {
      return;
    }
    this.generation++;
    this.pendingStop = null;
    this.finish(this.phase === "transcribing" ? "Transcription discarded" : "Cancelled");
  }

  // Inserts a text the user chose (the transcript edited, or one from the history).
  insertText(text: string) {
    if (this.phase !== "idle" || text.trim() === "") return;
    void this.insert(text);
  }

  // ---- Phases ----------------------------------------------------------------

  private mayStartOnFocus(): boolean {
    return (
      this.phase === "idle" &&
      this.view.options().autoStart &&
      this.view.ready() &&
      this.now() - this.lastPressAt > PRESS_FOCUS_WINDOW_MS
    );
  }

  private cancelFocusStart() {
    if (this.focusTimer === undefined) return;
    clearTimeout(this.focusTimer);
    this.focusTimer = undefined;
  }

  private set(phase: Phase, status: string) {
    this.phase = phase;
    this.status = status;
    this.view.changed();
  }

  private finish(status: string) {
    this.set("idle", status);
  }

  private async start(by: "shortcut" | "button" | "focus") {
    if (this.phase !== "idle") return;
    if (!this.view.ready()) {
      if (by !== "focus") this.view.failed("Dictation needs setting up", new Error(NOT_SET_UP));
      return;
    }
    this.cancelFocusStart();
    const mine = ++this.generation;
    this.pendingStop = null;
    this.endedBy = null;
    this.view.starting();
    this.set("starting", "Opening the microphone…");
    let take: Take;
    try {
      take = await this.recorder.start((reason) => void this.stop(reason));
    } catch (error) {
      if (mine !== this.generation) return;
      this.pendingStop = null;
      this.view.failed("The recording could not start", error);
      this.finish("Not recording");
      return;
    }
    if (mine !== this.generation) return take.cancel();
    this.take = take;
    this.set("recording", "Listening…");
    this.view.started(take);
    const pending = this.pendingStop;
    this.pendingStop = null;
    if (pending) await this.stop(pending);
  }

  private async stop(ending: Ending) {
    if (this.phase !== "recording" || !this.take) return;
    const take = this.take;
    this.take = null;
    const mine = this.generation;
    this.endedBy = ending;
    this.set("transcribing", "Transcribing…");
    this.view.stopped(ending);
    const wav = await take.finish();
    if (mine !== this.generation) return;
    // Given silence, the engine invents text ("Thank you.") rather than none.
    if (wav.length <= WAV_HEADER_BYTES || !take.heardSpeech) return this.finish("Nothing was heard");

    let reply: string;
    try {
      reply = await this.backend.transcribe(wav);
    } catch (error) {
      if (mine !== this.generation) return;
      this.view.failed("The transcription failed", error);
      return this.finish("Not transcribed");
    }
    if (mine !== this.generation) return;
    const text = this.view.prepare(reply);
    if (text === null) return this.finish("Nothing was heard");
    this.view.transcribed(text);
    if (!this.view.options().autoInsert) return this.finish("Ready to insert");
    await this.insert(text);
  }

  private async insert(text: string) {
    this.set("inserting", "Inserting into the app you were in…");
    try {
      await this.backend.insert(text);
      this.finish("Inserted into the app you were in");
    } catch (error) {
      this.view.failed("The text could not be inserted", error);
      this.finish("Not inserted");
    }
  }
}
