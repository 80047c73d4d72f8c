// The one place that talks to the back end. Every failure comes back as the
// message text to show, exactly as the back end or the shell wrote it.

// What the page asks of the engine besides the recording; null leaves the
// engine's default.
export interface EngineOptions {
  language: string;
  translate: boolean;
  prompt: string | null;
}

export const NO_BRIDGE = "This page runs outside Quenwix: the back end is not reachable.";

// One model of the catalogue the back end can download into its model folder.
export interface SpeechModel {
  key: string;
  file: string;
  bytes: number;
  description: string;
  present: boolean;
  path: string | null; // where it is, when present
  partial_bytes?: number; // what a broken or cancelled download left to go on from
}

export interface SpeechSetup {
  engine: string | null;
  model: string | null;
  model_url: string;
  model_size_mb: number;
  directory: string;
  models?: SpeechModel[]; // absent from a back end that only downloads its default model
}

// How a model download is going, as the back end reports it while it runs.
export interface ModelDownloadProgress {
  file: string;
  received: number;
  total: number;
  state: "downloading" | "verifying";
}

// The desktop session: on Wayland the user binds the shortcut program in the
// desktop's settings, and some desktops keep the clipboard from coming back.
export interface DesktopSetup {
  display: "windows" | "x11" | "wayland";
  desktop: string;
  shortcut_program: string;
  clipboard_restored: boolean;
}

export class CommandError extends Error {}

function bridge(): QuenwixBridge {
  const found = window.quenwix;
  if (!found) throw new CommandError(NO_BRIDGE);
  return found;
}

function failure(error: unknown): CommandError {
  if (error instanceof CommandError) return error;
  if (typeof error === "string") return new CommandError(error);
  if (error instanceof Error) return new CommandError(error.message);
  return new CommandError(String(error));
}

async function call<T>(run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (error) {
    throw failure(error);
  }
}

export function speechSetup(): Promise<SpeechSetup> {
  return call(() => bridge().invoke<SpeechSetup>("speech_setup"));
}

export function desktopSetup(): Promise<DesktopSetup> {
  return call(() => bridge().invoke<DesktopSetup>("desktop_setup"));
}

// Resolves with the path of the model once it is in place and verified;
// without a key, the back end's default model.
export function downloadSpeechModel(model?: string): Promise<string> {
  return call(() => bridge().invoke<string>("download_speech_model", model === undefined ? undefined : { model }));
}

// The download of `model` then fails with the back end's text for a
// cancellation; what it fetched so far is kept for the next download.
export function cancelModelDownload(model: string): Promise<void> {
  return call(async () => {
    await bridge().invoke("cancel_model_download", { model });
  });
}

export function removeSpeechModel(model: string): Promise<void> {
  return call(async () => {
    await bridge().invoke("remove_speech_model", { model });
  });
}

// Unless `keepInClipboardHistory`, the text is marked to stay out of the
// system's clipboard history (the History tab keeps it anyway).
export function insertTextIntoApp(text: string, keepInClipboardHistory = false): Promise<void> {
  return call(async () => {
    await bridge().invoke("insert_text_into_app", { text, keepInClipboardHistory });
  });
}

export function copyText(text: string): Promise<void> {
  return call(async () => {
    await bridge().invoke("plugin:clipboard-manager|write_text", { text });
  });
}

function markSending() {
  performance.clearMarks("quenwix:transcribe-call");
  performance.mark("quenwix:transcribe-call");
}

// The recording travels as its bytes, not as JSON text.
export function transcribeAudio(
  wav: Uint8Array,
  executable: string,
  model: string,
  options?: EngineOptions,
): Promise<string> {
  return call(() => {
    const shell = bridge();
    markSending();
    return shell.invoke<string>("transcribe_audio", { wav, executable, model, ...options });
  });
}

// Whether the back end holds a speech model loaded for the next dictation.
export interface EngineStatus {
  loaded: boolean;
  model: string | null;
}

// Has the back end load the model for the dictation about to be recorded;
// answered at once, the load goes on behind. Whatever goes wrong there, the
// transcription runs the engine per call and says so itself.
export function prepareEngine(executable: string, model: string, keepReadySeconds: number | null): Promise<void> {
  return call(async () => {
    await bridge().invoke("prepare_engine", { executable, model, keepReadySeconds });
  });
}

// Tells the back end how long to keep the model, and how it is now.
export function engineStatus(keepReadySeconds: number | null): Promise<EngineStatus> {
  return call(() => bridge().invoke<EngineStatus>("engine_status", { keepReadySeconds }));
}

export type ShortcutState = "pressed" | "released";

// Each press and release of the dictation shortcut, wherever the focus is.
// A shell without events leaves the page to its window coming forward.
export async function onDictationShortcut(handler: (state: ShortcutState) => void): Promise<void> {
  const shell = window.quenwix;
  if (!shell?.listen) return;
  await call(() =>
    shell.listen!("dictation-shortcut", ({ payload }) => {
      const state = (payload as { state?: unknown } | null)?.state;
      if (state === "pressed" || state === "released") handler(state);
    }),
  );
}

function downloadProgress(payload: unknown): ModelDownloadProgress | null {
  const p = payload as Partial<ModelDownloadProgress> | null;
  if (!p || typeof p.file !== "string" || typeof p.received !== "number" || typeof p.total !== "number") return null;
  if (p.state !== "downloading" && p.state !== "verifying") return null;
  return { file: p.file, received: p.received, total: p.total, state: p.state };
}

// The progress of model downloads; a shell without events leaves the page
// with the download's start and its end.
export async function onModelDownload(handler: (progress: ModelDownloadProgress) => void): Promise<void> {
  const shell = window.quenwix;
  if (!shell?.listen) return;
  await call(() =>
    shell.listen!("model-download", ({ payload }) => {
      const progress = downloadProgress(payload);
      if (progress) handler(progress);
    }),
  );
}
