// The speech setup as the Settings tab shows it: what was found and the
// chosen paths; and the notice on the Dictate tab that leads a new user to
// the first dictation (its download is the catalogue's, download-view.ts).

import type { DesktopSetup, SpeechSetup } from "../bridge";

export interface SetupElements {
  setupEngine: HTMLElement;
  setupModel: HTMLElement;
  setupDirectory: HTMLElement;
  enginePath: HTMLInputElement;
  modelPath: HTMLInputElement;
  resetPaths: HTMLElement;
  setupNotice: HTMLElement;
  setupNoticeText: HTMLElement;
}

export interface SetupState {
  setup: SpeechSetup | null;
  loaded: boolean; // the back end has answered, or failed to
  display: DesktopSetup["display"] | null; // the system, once the back end has said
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

// The back end names a model's file with or without its folder.
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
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
  const { setup, loaded, engine, model } = state;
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

  if (document.activeElement !== ui.enginePath) ui.enginePath.value = engine;
  if (document.activeElement !== ui.modelPath) ui.modelPath.value = model;
  ui.enginePath.placeholder = setup?.engine ? "" : "Path of whisper-cli";
  ui.modelPath.placeholder = setup?.model ? "" : "Path of a ggml model file";
  // Going back to the found paths means something only where one was found.
  ui.resetPaths.hidden = !(state.chosen && (setup?.engine || setup?.model));

  renderNotice(ui, state);
}

// The next step on the Dictate tab: what is missing.
function renderNotice(ui: SetupElements, state: SetupState) {
  const { loaded, engine, model } = state;
  const size = modelSizeMb(state.setup);
  const lines: string[] = [];
  if (!engine) lines.push(engineHelp(state.display));
  if (!model) lines.push(`Dictation needs a speech model: download it once (${size} MB) and it stays on this computer.`);
  ui.setupNotice.hidden = !loaded || lines.length === 0;
  ui.setupNoticeText.textContent = lines.join(" ");
}
