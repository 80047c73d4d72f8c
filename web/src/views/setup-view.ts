// The speech setup as the Settings tab shows it: what was found, the model
// download, the chosen paths; and the notice on the Dictate tab that leads a
// new user to the first dictation.

import { elapsedText } from "../audio/take";
import type { DesktopSetup, SpeechSetup } from "../bridge";

export interface SetupElements {
  setupEngine: HTMLElement;
  setupModel: HTMLElement;
  setupDirectory: HTMLElement;
  downloadBox: HTMLElement;
  download: HTMLButtonElement;
  downloadBusy: HTMLElement;
  downloadStatus: HTMLElement;
  enginePath: HTMLInputElement;
  modelPath: HTMLInputElement;
  resetPaths: HTMLElement;
  setupNotice: HTMLElement;
  setupNoticeText: HTMLElement;
  setupDownload: HTMLButtonElement;
  setupProgressBox: HTMLElement;
  setupProgress: HTMLElement;
  setupProgressFill: HTMLElement;
  setupProgressText: HTMLElement;
}

// The model download as the Dictate tab's notice shows it; no fraction while
// the back end reports none.
export interface NoticeDownload {
  fraction: number | null;
  text: string;
}

export interface SetupState {
  setup: SpeechSetup | null;
  loaded: boolean; // the back end has answered, or failed to
  display: DesktopSetup["display"] | null; // the system, once the back end has said
  downloadStarted: number | null; // performance.now() of the default model's download from Settings
  noticeDownload: NoticeDownload | null; // the default model's download from the notice
  downloading: boolean; // any download, wherever it was asked for: one at a time
  chosen: boolean; // a path of the user's own is in use
  engine: string; // the paths in use: chosen, else found, else ""
  model: string;
}

const DEFAULT_MODEL_SIZE_MB = 141;

export const NOT_SET_UP = "Not set up";

export function modelFileName(setup: SpeechSetup | null): string {
  const url = setup?.model_url ?? "";
  return url.slice(url.lastIndexOf("/") + 1) || "the model";
}

export function modelSizeMb(setup: SpeechSetup | null): number {
  return setup?.model_size_mb ?? DEFAULT_MODEL_SIZE_MB;
}

// What to do about an engine that is not found, in the words of this system:
// the packages bring one, so it is missing only from a damaged installation.
export function engineHelp(display: DesktopSetup["display"] | null): string {
  const own = "or choose a whisper-cli of your own in Settings";
  if (display === "windows")
    return `The speech engine that comes with Quenwix is missing from its speech folder. Reinstall Quenwix to put it back, ${own}.`;
  if (display === "x11" || display === "wayland")
    return `The speech engine that comes with Quenwix is missing. Reinstall the Quenwix package to put it back, ${own}.`;
  return `The speech engine that comes with Quenwix is missing. Reinstall Quenwix to put it back, ${own}.`;
}

export function renderSetupView(ui: SetupElements, state: SetupState) {
  const { setup, loaded, downloadStarted, engine, model } = state;
  // The paths themselves are in the fields below: these lines say what became of the search.
  const found = (dd: HTMLElement, path: string | null | undefined, used: string, help: string) => {
    if (!path) dd.textContent = used ? "Not found; the path you entered below is used." : `Not found. ${help}`;
    else dd.textContent = used === path ? "Found" : "Found; the path you entered below is used instead.";
    dd.classList.toggle("missing", !path && !used);
  };
  if (setup) {
    found(ui.setupEngine, setup.engine, engine, engineHelp(state.display).replace(" in Settings", " below"));
    const download = setup.models ? "Download a model from the list below" : "Download the model";
    found(ui.setupModel, setup.model, model, `${download}, or enter the path of a ggml model file below.`);
    ui.setupDirectory.textContent = setup.directory;
  } else if (loaded) {
    for (const dd of [ui.setupEngine, ui.setupModel, ui.setupDirectory]) {
      dd.textContent = "Unknown: the speech setup could not be read.";
      dd.classList.add("missing");
    }
  }

  const downloading = downloadStarted !== null;
  // A back end with a catalogue offers every model in the list instead.
  ui.downloadBox.hidden = !downloading && !(setup && !setup.model && !setup.models);
  const size = modelSizeMb(setup);
  ui.download.textContent = downloading ? "Downloading…" : `Download model (${size} MB)`;
  // Stays in the tab order while it works, so that the focus is not lost.
  ui.download.setAttribute("aria-disabled", String(downloading));
  ui.downloadBusy.hidden = !downloading;
  if (downloading) {
    const seconds = (performance.now() - downloadStarted) / 1000;
    ui.downloadStatus.textContent = `Downloading ${modelFileName(setup)}: ${elapsedText(seconds)} elapsed, about ${size} MB to fetch.`;
  }

  if (document.activeElement !== ui.enginePath) ui.enginePath.value = engine;
  if (document.activeElement !== ui.modelPath) ui.modelPath.value = model;
  ui.enginePath.placeholder = setup?.engine ? "" : "Path of whisper-cli";
  ui.modelPath.placeholder = setup?.model ? "" : "Path of a ggml model file";
  // Going back to the found paths means something only where one was found.
  ui.resetPaths.hidden = !(state.chosen && (setup?.engine || setup?.model));

  renderNotice(ui, state, size);
}

// The next step on the Dictate tab: what is missing, and the download itself.
function renderNotice(ui: SetupElements, state: SetupState, size: number) {
  const { setup, loaded, noticeDownload, engine, model } = state;
  const lines: string[] = [];
  if (!engine) lines.push(engineHelp(state.display));
  if (!model) lines.push(`Dictation needs a speech model: download it once (${size} MB) and it stays on this computer.`);
  ui.setupNotice.hidden = !loaded || lines.length === 0;
  ui.setupNoticeText.textContent = lines.join(" ");

  // Only the back end's own model can be fetched from here; it needs a setup to tell which.
  ui.setupDownload.hidden = model !== "" || setup === null;
  const busy = noticeDownload !== null;
  ui.setupDownload.textContent = busy ? "Downloading…" : `Download the speech model (${size} MB)`;
  ui.setupDownload.setAttribute("aria-disabled", String(state.downloading));
  ui.setupProgressBox.hidden = !busy;
  if (!noticeDownload) return;
  const { fraction, text } = noticeDownload;
  if (fraction === null) {
    ui.setupProgress.removeAttribute("aria-valuenow");
    ui.setupProgress.classList.add("indeterminate");
  } else {
    const percent = Math.round(fraction * 100);
    ui.setupProgress.setAttribute("aria-valuenow", String(percent));
    ui.setupProgress.classList.remove("indeterminate");
    ui.setupProgressFill.style.transform = `scaleX(${fraction.toFixed(4)})`;
  }
  ui.setupProgress.setAttribute("aria-valuetext", text);
  ui.setupProgressText.textContent = text;
}
