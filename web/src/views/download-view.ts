// The default model's download where it can be asked for besides the
// catalogue's list: the Settings tab's button (a back end without a
// catalogue) and the Dictate tab's notice, with their progress.

import { elapsedText } from "../audio/take";
import type { SpeechSetup } from "../bridge";
import { modelFileName, modelSizeMb } from "./setup-view";

export interface DownloadElements {
  downloadBox: HTMLElement;
  download: HTMLButtonElement;
  downloadBusy: HTMLElement;
  downloadStatus: HTMLElement;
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

export interface DownloadState {
  setup: SpeechSetup | null;
  started: number | null; // performance.now() of the default model's download from Settings
  notice: NoticeDownload | null; // the default model's download from the notice
  downloading: boolean; // any download, wherever it was asked for: one at a time
  model: string; // the path of the model in use, "" for none
}

export function renderDownloadView(ui: DownloadElements, state: DownloadState) {
  const { setup, started } = state;
  const downloading = started !== null;
  // A back end with a catalogue offers every model in the list instead.
  ui.downloadBox.hidden = !downloading && !(setup && !setup.model && !setup.models);
  const size = modelSizeMb(setup);
  ui.download.textContent = downloading ? "Downloading…" : `Download model (${size} MB)`;
  // Stays in the tab order while it works, so that the focus is not lost.
  ui.download.setAttribute("aria-disabled", String(downloading));
  ui.downloadBusy.hidden = !downloading;
  if (downloading) {
    const seconds = (performance.now() - started) / 1000;
    ui.downloadStatus.textContent = `Downloading ${modelFileName(setup)}: ${elapsedText(seconds)} elapsed, about ${size} MB to fetch.`;
  }
  renderNoticeDownload(ui, state, size);
}

function renderNoticeDownload(ui: DownloadElements, state: DownloadState, size: number) {
  const { notice } = state;
  // Only the back end's own model can be fetched from here; it needs a setup to tell which.
  ui.setupDownload.hidden = state.model !== "" || state.setup === null;
  const busy = notice !== null;
  ui.setupDownload.textContent = busy ? "Downloading…" : `Download the speech model (${size} MB)`;
  ui.setupDownload.setAttribute("aria-disabled", String(state.downloading));
  ui.setupProgressBox.hidden = !busy;
  if (!notice) return;
  const { fraction, text } = notice;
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
