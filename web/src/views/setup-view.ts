// The speech setup as the Settings tab shows it: what was found, the model
// download, the chosen paths and the notice on the Dictate tab.

import { elapsedText } from "../audio/take";
import type { SpeechSetup } from "../bridge";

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
  setupNotice: HTMLElement;
  setupNoticeText: HTMLElement;
}

export interface SetupState {
  setup: SpeechSetup | null;
  loaded: boolean; // the back end has answered, or failed to
  downloadStarted: number | null; // performance.now() of the download's start
  engine: string; // the paths in use: chosen, else found, else ""
  model: string;
}

const DEFAULT_MODEL_SIZE_MB = 141;

function modelFileName(setup: SpeechSetup | null): string {
  const url = setup?.model_url ?? "";
  return url.slice(url.lastIndexOf("/") + 1) || "the model";
}

export function renderSetupView(ui: SetupElements, state: SetupState) {
  const { setup, loaded, downloadStarted, engine, model } = state;
  const found = (dd: HTMLElement, path: string | null | undefined, help: string) => {
    dd.textContent = path ?? `Not found. ${help}`;
    dd.classList.toggle("missing", !path);
  };
  if (setup) {
    found(ui.setupEngine, setup.engine, "Install whisper.cpp's whisper-cli on the PATH, or enter its path below.");
    const download = setup.models ? "Download a model from the list below" : "Download the model";
    found(ui.setupModel, setup.model, `${download}, or enter the path of a ggml model file below.`);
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
  const size = setup?.model_size_mb ?? DEFAULT_MODEL_SIZE_MB;
  ui.download.textContent = downloading ? "Downloading…" : `Download model (${size} MB)`;
  ui.download.disabled = downloading;
  ui.downloadBusy.hidden = !downloading;
  if (downloading) {
    const seconds = (performance.now() - downloadStarted) / 1000;
    ui.downloadStatus.textContent = `Downloading ${modelFileName(setup)}: ${elapsedText(seconds)} elapsed, about ${size} MB to fetch.`;
  }

  if (document.activeElement !== ui.enginePath) ui.enginePath.value = engine;
  if (document.activeElement !== ui.modelPath) ui.modelPath.value = model;
  ui.enginePath.placeholder = setup?.engine ? "" : "Path of whisper-cli";
  ui.modelPath.placeholder = setup?.model ? "" : "Path of a ggml model file";

  const missing: string[] = [];
  if (!engine) missing.push("no speech engine (whisper-cli) is chosen");
  if (!model) missing.push("no speech model is chosen");
  ui.setupNotice.hidden = !loaded || missing.length === 0;
  ui.setupNoticeText.textContent = missing.length ? `Dictation needs setting up: ${missing.join(" and ")}.` : "";
}
