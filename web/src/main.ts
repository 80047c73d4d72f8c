import "./style.css";
import { elapsedText, MAX_SECONDS, remainingText } from "./audio/take";
import { playCue } from "./audio/cue";
import { listMicrophones, prepareRecording, Recording } from "./audio/recorder";
import {
  cancelModelDownload,
  CommandError,
  copyText,
  desktopSetup,
  downloadSpeechModel,
  engineStatus,
  insertTextIntoApp,
  onDictationShortcut,
  onModelDownload,
  prepareEngine,
  removeSpeechModel,
  speechSetup,
  transcribeAudio,
  type DesktopSetup,
  type SpeechModel,
  type SpeechSetup,
} from "./bridge";
import { Dictation, ENDING_TEXT, type ShortcutMode } from "./dictation";
import { addEntry, loadHistory, newEntry, saveHistory, type Entry } from "./history";
import { LANGUAGES } from "./languages";
import { DownloadProgress, megabytes } from "./model-download";
import { renderHistoryView } from "./views/history-view";
import { defaultShortcutMode, renderDesktopView } from "./views/desktop-view";
import { MessagePlace, type MessageKind } from "./views/message";
import { modelFileName, modelSizeMb, NOT_SET_UP, renderSetupView, type NoticeDownload } from "./views/setup-view";
import { renderModelsView, type ModelDownload, type ModelsActions } from "./views/models-view";
import { KEEP_READY_CHOICES, loadSettings, MAX_SILENCE_SECONDS, saveSettings } from "./settings";
import {
  applyReplacements,
  characterCount,
  isOnlyNonSpeech,
  parseReplacements,
  replacementsJson,
  VOCABULARY_LIMIT,
  vocabularyPrompt,
  type Replacement,
} from "./transcript";

function element<T extends HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`The page lacks #${id}`);
  return found as T;
}

const ui = {
  desktopBox: element<HTMLDivElement>("desktop-box"),
  desktopSteps: element<HTMLOListElement>("desktop-steps"),
  desktopLines: element<HTMLPreElement>("desktop-lines"),
  desktopCopy: element<HTMLButtonElement>("desktop-copy"),
  desktopClipboard: element<HTMLParagraphElement>("desktop-clipboard"),
  tabs: [...document.querySelectorAll<HTMLButtonElement>('[role="tab"]')],
  setupNotice: element<HTMLDivElement>("setup-notice"),
  setupNoticeText: element<HTMLParagraphElement>("setup-notice-text"),
  openSettings: element<HTMLButtonElement>("open-settings"),
  setupDownload: element<HTMLButtonElement>("setup-download"),
  setupProgressBox: element<HTMLDivElement>("setup-progress-box"),
  setupProgress: element<HTMLDivElement>("setup-progress"),
  setupProgressFill: element<HTMLDivElement>("setup-progress-fill"),
  setupProgressText: element<HTMLParagraphElement>("setup-progress-text"),
  recorder: document.querySelector<HTMLDivElement>(".recorder")!,
  state: element<HTMLParagraphElement>("state"),
  endedBy: element<HTMLParagraphElement>("ended-by"),
  record: element<HTMLButtonElement>("record"),
  cancel: element<HTMLButtonElement>("cancel"),
  meter: element<HTMLDivElement>("meter"),
  meterFill: element<HTMLDivElement>("meter-fill"),
  elapsed: element<HTMLSpanElement>("elapsed"),
  remaining: element<HTMLSpanElement>("remaining"),
  microphone: element<HTMLSelectElement>("microphone"),
  microphoneField: element<HTMLSelectElement>("microphone").closest<HTMLElement>(".field")!,
  transcript: element<HTMLTextAreaElement>("transcript"),
  insert: element<HTMLButtonElement>("insert"),
  transcriptActions: document.querySelector<HTMLDivElement>(".transcript .actions")!,
  copy: element<HTMLButtonElement>("copy"),
  history: element<HTMLOListElement>("history"),
  historyEmpty: element<HTMLParagraphElement>("history-empty"),
  clearHistory: element<HTMLButtonElement>("clear-history"),
  clearHistoryConfirm: element<HTMLDivElement>("clear-history-confirm"),
  clearHistoryQuestion: element<HTMLParagraphElement>("clear-history-question"),
  clearHistoryYes: element<HTMLButtonElement>("clear-history-yes"),
  clearHistoryNo: element<HTMLButtonElement>("clear-history-no"),
  setupEngine: element<HTMLElement>("setup-engine"),
  setupModel: element<HTMLElement>("setup-model"),
  setupDirectory: element<HTMLElement>("setup-directory"),
  downloadBox: element<HTMLDivElement>("download-box"),
  download: element<HTMLButtonElement>("download"),
  downloadStatus: element<HTMLParagraphElement>("download-status"),
  downloadBusy: element<HTMLDivElement>("download-busy"),
  modelsBox: element<HTMLDivElement>("models-box"),
  models: element<HTMLUListElement>("models"),
  enginePath: element<HTMLInputElement>("engine-path"),
  modelPath: element<HTMLInputElement>("model-path"),
  resetPaths: element<HTMLButtonElement>("reset-paths"),
  refreshSetup: element<HTMLButtonElement>("refresh-setup"),
  autoStart: element<HTMLInputElement>("auto-start"),
  shortcutMode: element<HTMLSelectElement>("shortcut-mode"),
  soundCue: element<HTMLInputElement>("sound-cue"),
  keepInHistory: element<HTMLInputElement>("keep-in-history"),
  autoInsert: element<HTMLInputElement>("auto-insert"),
  silence: element<HTMLInputElement>("silence"),
  keepReady: element<HTMLSelectElement>("keep-ready"),
  engineStatus: element<HTMLParagraphElement>("engine-status"),
  language: element<HTMLSelectElement>("language"),
  translate: element<HTMLInputElement>("translate"),
  vocabulary: element<HTMLTextAreaElement>("vocabulary"),
  vocabularyCount: element<HTMLParagraphElement>("vocabulary-count"),
  replacements: element<HTMLTableSectionElement>("replacements"),
  replacementsEmpty: element<HTMLParagraphElement>("replacements-empty"),
  addReplacement: element<HTMLButtonElement>("add-replacement"),
  importReplacements: element<HTMLButtonElement>("import-replacements"),
  exportReplacements: element<HTMLButtonElement>("export-replacements"),
  replacementsFile: element<HTMLInputElement>("replacements-file"),
  replacementsActions: element<HTMLInputElement>("add-replacement").parentElement!,
  main: document.querySelector<HTMLElement>("main")!,
  message: element<HTMLDivElement>("message"),
  messageTitle: element<HTMLParagraphElement>("message-title"),
  messageText: element<HTMLParagraphElement>("message-text"),
  messageClose: element<HTMLButtonElement>("message-close"),
};

const settings = loadSettings();
let history: Entry[] = loadHistory();
let setup: SpeechSetup | null = null;
let setupLoaded = false;
let desktop: DesktopSetup | null = null;
// What a message about the dictation under way is shown next to: the
// recorder, or the place an insertion was asked from.
let dictationCause: HTMLElement = ui.recorder;
let currentEntry: Entry | null = null;
let downloadStarted: number | null = null;
let downloadTimer = 0;
// A download of a catalogue model, and what else the list is in the middle of.
let modelDownload: (ModelDownload & { file: string }) | null = null;
let confirmingRemoval: string | null = null;
let removing: string | null = null;
const resumable = new Set<string>();

// The text the back end ends a cancelled download with.
const CANCELLED = "Download failed: cancelled.";

const clock = elapsedText;

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

// ---- The one place for failures and notices --------------------------------

// The top of the tab in view, for messages about no control in particular.
function visibleViewTop(): HTMLElement {
  const view = document.querySelector<HTMLElement>(".view:not([hidden])")!;
  return [...view.children].find((child): child is HTMLElement => child instanceof HTMLElement && !child.hidden && child !== ui.message) ?? view;
}

const messages = new MessagePlace(ui, ui.main, visibleViewTop);

function showMessage(kind: MessageKind, title: string, text: string, near: HTMLElement = visibleViewTop()) {
  messages.show(kind, title, text, near);
}

function showError(title: string, error: unknown, near?: HTMLElement) {
  showMessage("error", title, messageOf(error), near);
}

function clearMessage() {
  messages.close();
}

// ---- Tabs --------------------------------------------------------------------

function selectTab(tab: HTMLButtonElement, focus = false) {
  // A message, or a question, belongs to the tab it came up on.
  if (tab.getAttribute("aria-selected") !== "true") {
    clearMessage();
    if (!ui.clearHistoryConfirm.hidden) {
      ui.clearHistoryConfirm.hidden = true;
      renderHistory();
    }
  }
  for (const other of ui.tabs) {
    const selected = other === tab;
    other.setAttribute("aria-selected", String(selected));
    other.tabIndex = selected ? 0 : -1;
    element(other.getAttribute("aria-controls")!).hidden = !selected;
  }
  if (focus) tab.focus();
  watchEngineStatus(tab === settingsTab);
}

for (const tab of ui.tabs) {
  tab.addEventListener("click", () => selectTab(tab));
  tab.addEventListener("keydown", (event) => {
    const index = ui.tabs.indexOf(tab);
    const moves: Record<string, number> = {
      ArrowRight: index + 1,
      ArrowLeft: index - 1,
      Home: 0,
      End: ui.tabs.length - 1,
    };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const next = (moves[event.key] + ui.tabs.length) % ui.tabs.length;
    selectTab(ui.tabs[next], true);
  });
}

const dictateTab = ui.tabs[0];
const settingsTab = ui.tabs[2];
ui.openSettings.addEventListener("click", () => selectTab(settingsTab, true));

// ---- Speech setup ------------------------------------------------------------

function effectivePaths() {
  return {
    engine: settings.engine ?? setup?.engine ?? "",
    model: settings.model ?? setup?.model ?? "",
  };
}

function pathsReady(): boolean {
  const { engine, model } = effectivePaths();
  return engine !== "" && model !== "";
}

function renderModels() {
  renderModelsView(
    ui,
    {
      models: setup?.models ?? null,
      inUse: effectivePaths().model,
      download: modelDownload,
      confirming: confirmingRemoval,
      removing,
      resumable,
      now: performance.now(),
    },
    modelActions,
  );
}

// The default model's download as the Dictate tab's notice shows it, when
// the notice started it.
function noticeDownload(): NoticeDownload | null {
  if (!downloadFromNotice) return null;
  const file = modelFileName(setup);
  if (modelDownload) {
    const { progress } = modelDownload;
    const text = progress.received > 0 || progress.verifying ? progress.text(performance.now()) : "Starting…";
    return { fraction: progress.fraction, text: `${file}: ${text}` };
  }
  if (downloadStarted === null) return null;
  const seconds = (performance.now() - downloadStarted) / 1000;
  return { fraction: null, text: `${file}: ${clock(seconds)} elapsed, about ${modelSizeMb(setup)} MB to fetch.` };
}

function renderSetup() {
  renderSetupView(ui, {
    setup,
    loaded: setupLoaded,
    display: desktop?.display ?? null,
    downloadStarted: downloadFromNotice ? null : downloadStarted,
    noticeDownload: noticeDownload(),
    downloading: downloading(),
    chosen: settings.engine !== null || settings.model !== null,
    ...effectivePaths(),
  });
  renderModels();
  renderRecorder();
  messages.place();
}

async function loadSetup() {
  try {
    setup = await speechSetup();
  } catch (error) {
    setup = null;
    showError("The speech setup could not be read", error, ui.setupNotice);
  }
  setupLoaded = true;
}

async function refreshSetup() {
  await loadSetup();
  renderSetup();
}

// One download at a time, whichever way it was started.
function downloading(): boolean {
  return downloadStarted !== null || modelDownload !== null;
}

// Where a download was asked from, for its messages and for the focus once
// the notice that held it is gone.
let downloadFromNotice = false;

function downloadCause(): HTMLElement {
  return downloadFromNotice ? ui.setupNotice : ui.downloadBox;
}

// With the model in place the notice goes away: the focus it had goes to
// the Start button, the next step.
function afterNoticeDownload() {
  const wasNotice = downloadFromNotice;
  downloadFromNotice = false;
  renderSetup();
  if (!wasNotice || !ui.setupNotice.hidden) return;
  const lost = document.activeElement === document.body || ui.setupNotice.contains(document.activeElement);
  if (lost && !ui.record.disabled) ui.record.focus();
}

async function downloadModel() {
  if (downloading()) return;
  clearMessage();
  downloadStarted = performance.now();
  downloadTimer = window.setInterval(renderSetup, 1000);
  ui.downloadStatus.textContent = "";
  renderSetup();
  let ready: string | null = null;
  try {
    ready = await downloadSpeechModel();
  } catch (error) {
    showError("The model download failed", error, downloadCause());
  } finally {
    ui.downloadStatus.textContent = "";
    window.clearInterval(downloadTimer);
    downloadStarted = null;
  }
  const near = downloadFromNotice ? ui.recorder : ui.setupModel;
  await loadSetup();
  afterNoticeDownload();
  if (ready !== null) showMessage("info", "The model is ready", ready, near);
}

function defaultCatalogueKey(): string | null {
  const file = modelFileName(setup);
  return setup?.models?.find((model) => model.file === file)?.key ?? null;
}

ui.setupDownload.addEventListener("click", () => {
  if (downloading()) return;
  downloadFromNotice = true;
  const key = defaultCatalogueKey();
  void (key ? downloadCatalogueModel(key) : downloadModel());
});

function choosePath(input: HTMLInputElement, key: "engine" | "model") {
  choose(key, input.value.trim());
  renderSetup();
}

function choose(key: "engine" | "model", value: string) {
  const found = setup?.[key] ?? null;
  // An empty field, or the found path itself, follows what the setup finds.
  settings[key] = value === "" || value === found ? null : value;
  saveSettings(settings);
}

function modelRow(key: string): HTMLElement {
  return ui.models.querySelector<HTMLElement>(`li[data-key="${CSS.escape(key)}"]`) ?? ui.modelsBox;
}

function catalogueModel(key: string): SpeechModel | undefined {
  return setup?.models?.find((model) => model.key === key);
}

async function downloadCatalogueModel(key: string) {
  const model = catalogueModel(key);
  if (!model || downloading()) return;
  clearMessage();
  confirmingRemoval = null;
  const current = { key, file: model.file, progress: new DownloadProgress(model.bytes), cancelling: false };
  modelDownload = current;
  const row = () => modelRow(key);
  const cause = () => (downloadFromNotice ? ui.setupNotice : row());
  // Keeps the rate and the time left true while no report comes.
  downloadTimer = window.setInterval(downloadFromNotice ? renderSetup : renderModels, 1000);
  renderSetup();
  let path: string | null = null;
  try {
    path = await downloadSpeechModel(key);
    resumable.delete(key);
  } catch (error) {
    const text = messageOf(error);
    if (current.cancelling || text === CANCELLED) {
      resumable.add(key);
      const fetched = current.progress.received;
      const kept =
        fetched > 0
          ? `The ${megabytes(fetched).toFixed(1)} MB of ${model.file} fetched so far are kept`
          : `What was fetched of ${model.file} is kept`;
      showMessage("info", "Download cancelled", `${kept}: Resume download carries on from there.`, cause());
    } else {
      // Whether anything was kept is for the back end to say; only a
      // cancellation is known to keep its part.
      resumable.delete(key);
      showError("The model download failed", error, cause());
    }
  } finally {
    window.clearInterval(downloadTimer);
    modelDownload = null;
  }
  await loadSetup();
  // The model just fetched is the one wanted for dictation.
  if (path !== null) choose("model", path);
  const near = downloadFromNotice ? ui.recorder : row();
  afterNoticeDownload();
  if (path !== null) showMessage("info", "The model is ready", `${key} is now used for dictation: ${path}`, near);
}

async function cancelCatalogueDownload(key: string) {
  const current = modelDownload;
  if (!current || current.key !== key || current.cancelling) return;
  current.cancelling = true;
  renderModels();
  try {
    await cancelModelDownload(key);
  } catch (error) {
    current.cancelling = false;
    showError("The download could not be cancelled", error, modelRow(key));
    renderModels();
  }
}

async function removeCatalogueModel(key: string) {
  const model = catalogueModel(key);
  if (!model || removing !== null) return;
  confirmingRemoval = null;
  removing = key;
  clearMessage();
  renderModels();
  try {
    await removeSpeechModel(key);
    // A model chosen by hand that is gone leaves dictation to what the setup finds.
    if (settings.model !== null && settings.model === model.path) {
      settings.model = null;
      saveSettings(settings);
    }
    showMessage("info", "", `${model.file} was removed from the model folder.`, modelRow(key));
  } catch (error) {
    showError("The model could not be removed", error, modelRow(key));
  } finally {
    removing = null;
  }
  await refreshSetup();
}

const modelActions: ModelsActions = {
  use: (key) => {
    const path = catalogueModel(key)?.path;
    if (!path) return;
    choose("model", path);
    renderSetup();
  },
  download: (key) => void downloadCatalogueModel(key),
  cancel: (key) => void cancelCatalogueDownload(key),
  askRemoval: (key) => {
    confirmingRemoval = key;
    renderModels();
  },
  remove: (key) => void removeCatalogueModel(key),
  keep: () => {
    confirmingRemoval = null;
    renderModels();
  },
};

// Reports name the model's file, with or without its folder.
function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

void onModelDownload(({ file, received, total, state }) => {
  if (!modelDownload || modelDownload.file !== fileName(file)) return;
  modelDownload.progress.update(received, total, state === "verifying", performance.now());
  if (downloadFromNotice) renderSetup();
  else renderModels();
}).catch((error) => showError("The progress of downloads is not available", error));

ui.download.addEventListener("click", downloadModel);
ui.refreshSetup.addEventListener("click", () => {
  clearMessage();
  void refreshSetup();
});
ui.enginePath.addEventListener("change", () => choosePath(ui.enginePath, "engine"));
ui.modelPath.addEventListener("change", () => choosePath(ui.modelPath, "model"));
ui.resetPaths.addEventListener("click", () => {
  settings.engine = null;
  settings.model = null;
  saveSettings(settings);
  ui.enginePath.value = "";
  ui.modelPath.value = "";
  renderSetup();
});

// ---- Dictation settings -------------------------------------------------------

ui.autoStart.checked = settings.autoStart;
function shortcutMode(): ShortcutMode {
  return settings.shortcutMode ?? defaultShortcutMode(desktop);
}

ui.shortcutMode.value = shortcutMode();
ui.soundCue.checked = settings.soundCue;
ui.shortcutMode.addEventListener("change", () => {
  settings.shortcutMode = ui.shortcutMode.value as ShortcutMode;
  saveSettings(settings);
});
ui.soundCue.addEventListener("change", () => {
  settings.soundCue = ui.soundCue.checked;
  saveSettings(settings);
});
ui.autoInsert.checked = settings.autoInsert;
ui.silence.value = String(settings.silenceSeconds);
ui.autoStart.addEventListener("change", () => {
  settings.autoStart = ui.autoStart.checked;
  saveSettings(settings);
});
ui.autoInsert.addEventListener("change", () => {
  settings.autoInsert = ui.autoInsert.checked;
  saveSettings(settings);
});
ui.keepInHistory.checked = settings.keepInClipboardHistory;
ui.keepInHistory.addEventListener("change", () => {
  settings.keepInClipboardHistory = ui.keepInHistory.checked;
  saveSettings(settings);
});
ui.silence.addEventListener("change", () => {
  const value = Number(ui.silence.value);
  if (ui.silence.value.trim() !== "" && Number.isFinite(value)) {
    settings.silenceSeconds = Math.min(Math.max(value, 0), MAX_SILENCE_SECONDS);
    saveSettings(settings);
  }
  ui.silence.value = String(settings.silenceSeconds);
});

// ---- The speech model kept loaded ------------------------------------------------

// An option's value for each choice: "always" stands for null.
const keepReadyValue = (seconds: number | null) => (seconds === null ? "always" : String(seconds));

ui.keepReady.replaceChildren(
  ...KEEP_READY_CHOICES.map(({ seconds, label }) => new Option(label, keepReadyValue(seconds))),
);
ui.keepReady.value = keepReadyValue(settings.keepReadySeconds);
ui.keepReady.addEventListener("change", () => {
  const choice = KEEP_READY_CHOICES.find(({ seconds }) => keepReadyValue(seconds) === ui.keepReady.value);
  if (!choice) return;
  settings.keepReadySeconds = choice.seconds;
  saveSettings(settings);
  void refreshEngineStatus();
});

// While Settings is shown the line follows the engine, which may unload by itself.
const ENGINE_STATUS_PERIOD_MS = 2000;
let engineStatusTimer = 0;

function watchEngineStatus(shown: boolean) {
  window.clearInterval(engineStatusTimer);
  engineStatusTimer = 0;
  if (!shown) return;
  void refreshEngineStatus();
  engineStatusTimer = window.setInterval(() => void refreshEngineStatus(), ENGINE_STATUS_PERIOD_MS);
}

// Also tells the back end the setting: at start, and at once when it changes.
async function refreshEngineStatus() {
  try {
    const status = await engineStatus(settings.keepReadySeconds);
    ui.engineStatus.hidden = false;
    ui.engineStatus.dataset.loaded = String(status.loaded);
    ui.engineStatus.textContent =
      status.loaded && status.model !== null
        ? `The speech model is loaded: ${fileName(status.model)}.`
        : "The speech model is not loaded: the next dictation loads it.";
  } catch {
    // A back end that cannot tell leaves the line out.
    ui.engineStatus.hidden = true;
    ui.engineStatus.textContent = "";
  }
}

// ---- Language, vocabulary and replacements --------------------------------------

ui.language.replaceChildren(...LANGUAGES.map(({ code, name }) => new Option(name, code)));
ui.language.value = settings.language;
ui.translate.checked = settings.translate;
ui.vocabulary.value = settings.vocabulary;
ui.language.addEventListener("change", () => {
  settings.language = ui.language.value;
  saveSettings(settings);
});
ui.translate.addEventListener("change", () => {
  settings.translate = ui.translate.checked;
  saveSettings(settings);
});

// The limit counts the text as the engine gets it, one comma-separated line.
function renderVocabularyCount() {
  const used = characterCount(vocabularyPrompt(ui.vocabulary.value) ?? "");
  const over = used > VOCABULARY_LIMIT;
  ui.vocabularyCount.textContent = over
    ? `${used} of ${VOCABULARY_LIMIT} characters: too long, the engine takes ${VOCABULARY_LIMIT} at most. Shorten the vocabulary.`
    : `${used} of ${VOCABULARY_LIMIT} characters`;
  ui.vocabularyCount.classList.toggle("over", over);
  ui.vocabulary.setAttribute("aria-invalid", String(over));
}

ui.vocabulary.addEventListener("input", () => {
  settings.vocabulary = ui.vocabulary.value;
  saveSettings(settings);
  renderVocabularyCount();
});
renderVocabularyCount();

function engineOptions() {
  return { language: settings.language, translate: settings.translate, prompt: vocabularyPrompt(settings.vocabulary) };
}

function saveReplacements(replacements: Replacement[]) {
  settings.replacements = replacements;
  saveSettings(settings);
}

function replacementRow(replacement: Replacement, index: number): HTMLTableRowElement {
  const row = document.createElement("tr");
  const cell = (key: "from" | "to", label: string) => {
    const input = document.createElement("input");
    input.type = "text";
    input.value = replacement[key];
    input.spellcheck = false;
    input.dataset.field = key;
    input.setAttribute("aria-label", `${label} (replacement ${index + 1})`);
    input.addEventListener("input", () => {
      const next = settings.replacements.map((r, i) => (i === index ? { ...r, [key]: input.value } : r));
      saveReplacements(next);
    });
    const td = document.createElement("td");
    td.append(input);
    return td;
  };
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "quiet";
  remove.textContent = "Remove";
  remove.setAttribute("aria-label", `Remove replacement ${index + 1}`);
  remove.addEventListener("click", () => {
    saveReplacements(settings.replacements.filter((_, i) => i !== index));
    renderReplacements();
    // The row that took this one's place, else the one above, else Add.
    const rows = ui.replacements.rows;
    const next = rows[Math.min(index, rows.length - 1)]?.querySelector("button");
    (next ?? ui.addReplacement).focus();
  });
  const removeCell = document.createElement("td");
  removeCell.append(remove);
  row.append(cell("from", "When I say"), cell("to", "Write instead"), removeCell);
  return row;
}

function renderReplacements() {
  ui.replacements.replaceChildren(...settings.replacements.map(replacementRow));
  ui.replacementsEmpty.hidden = settings.replacements.length > 0;
  ui.exportReplacements.disabled = settings.replacements.length === 0;
}

ui.addReplacement.addEventListener("click", () => {
  saveReplacements([...settings.replacements, { from: "", to: "" }]);
  renderReplacements();
  ui.replacements.querySelector<HTMLInputElement>("tr:last-child input")?.focus();
});

ui.exportReplacements.addEventListener("click", () => {
  const file = new Blob([replacementsJson(settings.replacements)], { type: "application/json" });
  const link = document.createElement("a");
  link.href = URL.createObjectURL(file);
  link.download = "quenwix-replacements.json";
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 0);
});

ui.importReplacements.addEventListener("click", () => ui.replacementsFile.click());
ui.replacementsFile.addEventListener("change", async () => {
  const file = ui.replacementsFile.files?.[0];
  ui.replacementsFile.value = "";
  if (!file) return;
  try {
    const imported = parseReplacements(await file.text());
    // Imported pairs replace those with the same "when I say"; the rest stay.
    const key = (r: Replacement) => r.from.trim().toLocaleLowerCase();
    const incoming = new Set(imported.map(key));
    saveReplacements([...settings.replacements.filter((r) => !incoming.has(key(r))), ...imported]);
    renderReplacements();
    const count = `${imported.length} replacement${imported.length === 1 ? "" : "s"}`;
    showMessage("info", "", `Imported ${count}.`, ui.replacementsActions);
  } catch (error) {
    showError("The replacements could not be imported", error, ui.replacementsActions);
  }
});
renderReplacements();

// ---- Microphones --------------------------------------------------------------

async function renderMicrophones() {
  const devices = await listMicrophones();
  const options = [new Option("System default", "")];
  devices.forEach((device, index) => {
    options.push(new Option(device.label || `Microphone ${index + 1}`, device.deviceId));
  });
  if (settings.microphone && !devices.some((d) => d.deviceId === settings.microphone)) {
    options.push(new Option("The chosen microphone (not connected)", settings.microphone));
  }
  ui.microphone.replaceChildren(...options);
  ui.microphone.value = settings.microphone;
}

ui.microphone.addEventListener("change", () => {
  settings.microphone = ui.microphone.value;
  saveSettings(settings);
});
navigator.mediaDevices?.addEventListener?.("devicechange", () => void renderMicrophones());

// ---- Recording and transcription ----------------------------------------------

// A button that cannot act now but has the focus keeps it (marked so), rather
// than dropping it to the page; its handler checks again anyway.
function setAvailable(button: HTMLButtonElement, available: boolean) {
  const keep = !available && document.activeElement === button;
  button.disabled = !available && !keep;
  if (keep) button.setAttribute("aria-disabled", "true");
  else button.removeAttribute("aria-disabled");
}

function renderRecorder() {
  const phase = dictation.phase;
  ui.recorder.dataset.state = phase;
  ui.state.textContent = phase === "idle" && setupLoaded && !pathsReady() ? NOT_SET_UP : dictation.status;
  const ended = dictation.endedBy;
  // The line keeps its room while empty, so that nothing below it moves.
  const showEnding = ended !== null && phase !== "starting" && phase !== "recording";
  ui.endedBy.textContent = showEnding ? ENDING_TEXT[ended] : "";
  if (ended !== null) ui.endedBy.dataset.ending = ended;
  else delete ui.endedBy.dataset.ending;
  const recordingNow = phase === "recording";
  ui.record.textContent = recordingNow ? "Stop" : phase === "starting" ? "Starting…" : "Start recording";
  setAvailable(ui.record, phase === "recording" || (phase === "idle" && pathsReady()));
  // Hidden but still taking its room, so that the Stop button does not move.
  ui.cancel.classList.toggle("invisible", !(phase === "recording" || phase === "starting" || phase === "transcribing"));
  ui.transcript.readOnly = phase !== "idle";
  const hasText = ui.transcript.value.trim() !== "";
  setAvailable(ui.insert, phase === "idle" && hasText);
  ui.copy.disabled = !hasText;
  for (const button of ui.history.querySelectorAll<HTMLButtonElement>("button[data-action='insert']")) {
    setAvailable(button, phase === "idle");
  }
  if (!recordingNow) showLevel(-200);
}

function showLevel(db: number) {
  const fraction = Math.min(1, Math.max(0, (db + 60) / 60));
  ui.meterFill.style.transform = `scaleX(${fraction.toFixed(3)})`;
  ui.meter.setAttribute("aria-valuenow", String(Math.round(fraction * 100)));
}

function showProgress(seconds: number) {
  ui.elapsed.textContent = elapsedText(seconds);
  ui.elapsed.dataset.seconds = seconds.toFixed(2);
  ui.remaining.textContent = remainingText(seconds);
}

const dictation = new Dictation(
  {
    start: (autoStop) =>
      Recording.start(settings.microphone, settings.silenceSeconds * 1000, {
        level: showLevel,
        progress: showProgress,
        autoStop,
      }),
  },
  {
    transcribe: (wav) => {
      const { engine, model } = effectivePaths();
      return transcribeAudio(wav, engine, model, engineOptions());
    },
    insert: (text) => insertTextIntoApp(text, settings.keepInClipboardHistory),
  },
  {
    ready: pathsReady,
    options: () => ({ mode: shortcutMode(), autoStart: settings.autoStart, autoInsert: settings.autoInsert }),
    prepare: (reply) => {
      if (isOnlyNonSpeech(reply)) return null;
      const text = applyReplacements(reply, settings.replacements);
      return text.trim() === "" ? null : text;
    },
    changed: renderRecorder,
    starting: () => {
      // The model loads while the user speaks; a failure there is the
      // transcription's to report, in its own words.
      const { engine, model } = effectivePaths();
      prepareEngine(engine, model, settings.keepReadySeconds).catch(() => {});
      clearMessage();
      dictationCause = ui.recorder;
      selectTab(dictateTab);
      ui.transcript.value = "";
      currentEntry = null;
      showProgress(0);
    },
    started: (take) => {
      if (settings.soundCue) playCue("start");
      ui.record.focus();
      if (take.fellBack) {
        showMessage("info", "", "The chosen microphone is not connected; recording from the system default.", ui.microphoneField);
      }
      void renderMicrophones();
    },
    stopped: (ending) => {
      // With the mark the bridge sets on sending, times the page's own share of
      // the wait for a transcript (the benchmarks read it).
      performance.clearMarks("quenwix:stop");
      performance.mark("quenwix:stop");
      if (settings.soundCue) playCue("stop");
      if (ending === "limit") {
        showMessage("info", "", `The recording reached its longest length (${clock(MAX_SECONDS)}) and was stopped.`, ui.recorder);
      }
    },
    transcribed: (text) => {
      ui.transcript.value = text;
      currentEntry = newEntry(text);
      history = addEntry(history, currentEntry);
      saveHistory(history);
      renderHistory();
    },
    failed: (title, error) => showError(title, error, dictationCause),
  },
);

ui.record.addEventListener("click", () => {
  dictationCause = ui.recorder;
  dictation.recordButton();
});
ui.cancel.addEventListener("click", () => {
  dictation.cancel();
  if (dictation.phase !== "idle") return;
  showProgress(0);
  // Cancel hides itself with the recording.
  if (!ui.record.disabled) ui.record.focus();
});
ui.transcript.addEventListener("input", renderRecorder);

ui.insert.addEventListener("click", () => {
  if (dictation.phase !== "idle") return;
  const text = ui.transcript.value;
  if (text.trim() === "") return;
  clearMessage();
  dictationCause = ui.transcriptActions;
  if (currentEntry && currentEntry.text !== text) {
    currentEntry = { ...currentEntry, text };
    history = addEntry(history, currentEntry);
    saveHistory(history);
    renderHistory();
  }
  dictation.insertText(text);
});

async function copy(text: string, near: HTMLElement) {
  try {
    await copyText(text);
    showMessage("info", "", "Copied to the clipboard.", near);
  } catch (error) {
    showError("The text could not be copied", error, near);
  }
}

ui.copy.addEventListener("click", () => void copy(ui.transcript.value, ui.transcriptActions));
ui.desktopCopy.addEventListener("click", () => void copy(ui.desktopLines.textContent ?? "", ui.desktopCopy.parentElement!));

document.addEventListener("keydown", (event) => {
  if (event.isComposing) return;
  if (event.key === "Escape") {
    const wasRecording = dictation.phase !== "idle";
    if (dictation.escape()) {
      event.preventDefault();
      if (wasRecording) showProgress(0);
    } else if (!ui.clearHistoryConfirm.hidden) {
      event.preventDefault();
      keepHistory();
    } else if (messages.open) {
      event.preventDefault();
      clearMessage();
    }
    return;
  }
  if (event.key === "Enter" && dictation.phase === "recording") {
    const target = event.target as HTMLElement;
    // Other buttons and lists keep their own meaning of Enter.
    if ((target instanceof HTMLButtonElement && target !== ui.record) || target instanceof HTMLSelectElement) return;
    event.preventDefault();
    dictation.enter();
  }
});

// The shortcut, wherever the focus is; a window that comes forward without a
// press (a click on its task bar entry) may start a recording by itself.
void onDictationShortcut((state) => {
  if (state === "pressed" && dictation.phase === "idle") dictationCause = ui.recorder;
  if (state === "pressed") dictation.shortcutPressed();
  else dictation.shortcutReleased();
}).catch((error) => showError("The dictation shortcut is not available", error));

window.addEventListener("focus", () => {
  if (document.visibilityState === "visible") dictation.windowCameForward();
});
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") dictation.windowCameForward();
});
window.addEventListener("pointerdown", () => dictation.pointerDown(), true);

// ---- History ------------------------------------------------------------------

function renderHistory() {
  renderHistoryView(ui, history, {
    busy: dictation.phase !== "idle",
    copy: (text, from) => void copy(text, from),
    insert: (text, from) => {
      if (dictation.phase !== "idle") return;
      clearMessage();
      dictationCause = from;
      dictation.insertText(text);
    },
  });
  ui.clearHistory.hidden = history.length === 0 || !ui.clearHistoryConfirm.hidden;
}

// Clearing asks first: nothing brings the transcripts back.
ui.clearHistory.addEventListener("click", () => {
  const count = history.length;
  ui.clearHistoryQuestion.textContent = `Delete all ${count} transcript${count === 1 ? "" : "s"} from the history? This cannot be undone.`;
  ui.clearHistoryConfirm.hidden = false;
  ui.clearHistory.hidden = true;
  ui.clearHistoryNo.focus();
});

function keepHistory() {
  ui.clearHistoryConfirm.hidden = true;
  renderHistory();
  ui.clearHistory.focus();
}

ui.clearHistoryNo.addEventListener("click", keepHistory);
ui.clearHistoryYes.addEventListener("click", () => {
  history = [];
  currentEntry = null;
  saveHistory(history);
  ui.clearHistoryConfirm.hidden = true;
  renderHistory();
  // Nothing is left in the tab to act on.
  selectTab(ui.tabs[1], true);
});

// ---- Start ---------------------------------------------------------------------

renderHistory();
renderRecorder();
prepareRecording();
void renderMicrophones();
void refreshSetup();
void refreshEngineStatus();
// Only a Wayland session has something to say here; a back end that cannot
// tell leaves the section out rather than alarm the user.
desktopSetup().then(
  (found) => {
    desktop = found;
    renderDesktopView(ui, found);
    ui.shortcutMode.value = shortcutMode();
    renderSetup();
  },
  () => renderDesktopView(ui, null),
);

// Failures of this page's own code land in the same place as the rest.
window.addEventListener("unhandledrejection", (event) => {
  if (event.reason instanceof CommandError) return;
  showError("Something went wrong", event.reason);
});
