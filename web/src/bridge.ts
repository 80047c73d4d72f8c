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

export interface SpeechSetup {
  engine: string | null;
  model: string | null;
  model_url: string;
  model_size_mb: number;
  directory: string;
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

export function downloadSpeechModel(): Promise<string> {
  return call(() => bridge().invoke<string>("download_speech_model"));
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
