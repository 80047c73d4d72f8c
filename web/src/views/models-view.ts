// The Settings tab's model catalogue: each model with its size, whether it is
// downloaded and in use, and what can be done with it. Rows are kept from one
// render to the next, so that the focus stays where it is while a download
// reports its progress.

import type { SpeechModel } from "../bridge";
import { sizeText, type DownloadProgress } from "../model-download";

export interface ModelsElements {
  modelsBox: HTMLElement;
  models: HTMLUListElement;
}

export interface ModelDownload {
  key: string;
  progress: DownloadProgress;
  cancelling: boolean;
}

export interface ModelsState {
  models: readonly SpeechModel[] | null; // null: the back end has no catalogue
  inUse: string; // the path of the model dictation uses
  download: ModelDownload | null;
  confirming: string | null; // the model whose removal waits for a yes
  removing: string | null;
  resumable: ReadonlySet<string>; // models whose download was cancelled, its part kept
  now: number; // performance.now()
}

export interface ModelsActions {
  use(key: string): void;
  download(key: string): void;
  cancel(key: string): void;
  askRemoval(key: string): void;
  remove(key: string): void;
  keep(key: string): void;
}

interface Row {
  item: HTMLLIElement;
  size: HTMLElement;
  mark: HTMLElement;
  description: HTMLElement;
  progressBox: HTMLElement;
  bar: HTMLElement;
  fill: HTMLElement;
  phase: HTMLElement;
  figures: HTMLElement;
  buttons: HTMLElement;
  use: HTMLButtonElement;
  download: HTMLButtonElement;
  cancel: HTMLButtonElement;
  remove: HTMLButtonElement;
  confirm: HTMLElement;
  question: HTMLElement;
  confirmRemove: HTMLButtonElement;
  keep: HTMLButtonElement;
}

function made<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text) element.textContent = text;
  return element;
}

function button(label: string, action: string, onClick: () => void): HTMLButtonElement {
  const found = made("button", "", label);
  found.type = "button";
  found.dataset.action = action;
  found.addEventListener("click", onClick);
  return found;
}

function newRow(key: string, actions: ModelsActions): Row {
  const item = made("li", "model");
  item.dataset.key = key;
  // Holds the focus when none of its buttons is left to take it.
  item.tabIndex = -1;
  const head = made("div", "model-head");
  const name = made("strong", "model-name", key);
  const size = made("span", "model-size");
  const mark = made("span", "model-mark");
  head.append(name, size, mark);
  const description = made("p", "model-description");

  const progressBox = made("div", "model-progress");
  const bar = made("div", "progress");
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-label", `Download of ${key}`);
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "100");
  const fill = made("div", "progress-fill");
  bar.append(fill);
  const status = made("p", "model-status");
  // Only the changes of phase are read out, not every figure.
  const phase = made("span", "model-phase");
  phase.setAttribute("aria-live", "polite");
  const figures = made("span", "model-figures");
  status.append(phase, figures);
  progressBox.append(bar, status);

  const buttons = made("div", "actions");
  const use = button("Use", "use", () => actions.use(key));
  use.setAttribute("aria-label", `Use ${key} for dictation`);
  const download = button("Download", "download", () => actions.download(key));
  const cancel = button("Cancel", "cancel", () => actions.cancel(key));
  cancel.setAttribute("aria-label", `Cancel the download of ${key}`);
  const remove = button("Remove", "remove", () => actions.askRemoval(key));
  remove.setAttribute("aria-label", `Remove ${key}`);
  remove.className = "quiet";
  buttons.append(use, download, cancel, remove);

  const confirm = made("div", "model-confirm");
  const question = made("p");
  const confirmRemove = button("Remove", "confirm-remove", () => actions.remove(key));
  confirmRemove.setAttribute("aria-label", `Yes, remove ${key}`);
  const keep = button("Keep", "keep", () => actions.keep(key));
  keep.setAttribute("aria-label", `No, keep ${key}`);
  const answers = made("div", "actions");
  answers.append(confirmRemove, keep);
  confirm.append(question, answers);

  item.append(head, description, progressBox, buttons, confirm);
  return {
    item, size, mark, description, progressBox, bar, fill, phase, figures, buttons,
    use, download, cancel, remove, confirm, question, confirmRemove, keep,
  };
}

function canFocus(element: Element): boolean {
  const takes = element instanceof HTMLButtonElement ? !element.disabled : element.matches("li.model");
  return takes && element.closest("[hidden]") === null;
}

function updateRow(row: Row, model: SpeechModel, state: ModelsState) {
  const inUse = model.present && model.path === state.inUse;
  const download = state.download?.key === model.key ? state.download : null;
  const busy = state.removing === model.key;
  const confirming = state.confirming === model.key && model.present && !inUse;

  row.item.classList.toggle("in-use", inUse);
  row.size.textContent = sizeText(model.bytes);
  row.mark.textContent = inUse ? "In use" : model.present ? "Downloaded" : "";
  row.description.textContent = model.description;

  row.progressBox.hidden = download === null;
  if (download) {
    const { progress } = download;
    const percent = Math.round(progress.fraction * 100);
    row.bar.setAttribute("aria-valuenow", String(percent));
    row.bar.setAttribute("aria-valuetext", progress.verifying ? "Verifying" : `${percent}%, ${progress.amountText()}`);
    row.fill.style.transform = `scaleX(${progress.fraction.toFixed(4)})`;
    row.bar.classList.toggle("verifying", progress.verifying);
    row.phase.textContent = download.cancelling ? "Cancelling…" : progress.verifying ? "Verifying…" : "Downloading…";
    row.figures.textContent = progress.verifying ? "" : progress.text(state.now);
  }

  const resume = state.resumable.has(model.key) || (model.partial_bytes ?? 0) > 0;
  row.use.hidden = !model.present || inUse;
  row.use.disabled = busy;
  row.download.hidden = model.present || download !== null;
  row.download.disabled = state.download !== null;
  row.download.textContent = resume ? "Resume download" : "Download";
  const verb = resume ? "Resume the download of" : "Download";
  row.download.setAttribute("aria-label", `${verb} ${model.key} (${sizeText(model.bytes)})`);
  row.cancel.hidden = download === null;
  row.cancel.disabled = download?.cancelling ?? false;
  row.remove.hidden = !model.present || inUse || confirming;
  row.remove.disabled = busy;
  row.buttons.hidden = confirming;

  row.confirm.hidden = !confirming;
  row.question.textContent = `Remove ${model.file} (${sizeText(model.bytes)}) from the model folder?`;
  row.confirmRemove.disabled = busy;
}

// Keeps a row for each model from one render to the next.
export class ModelsView {
  private readonly rows = new Map<string, Row>();

  constructor(
    private readonly ui: ModelsElements,
    private readonly actions: ModelsActions,
  ) {}

  render(state: ModelsState) {
    const { ui, rows } = this;
    const models = state.models ?? [];
    ui.modelsBox.hidden = state.models === null;

    const focused = document.activeElement;
    const focusedRow = focused instanceof Element ? focused.closest<HTMLLIElement>("li.model") : null;
    const wasConfirming = focusedRow !== null && !focusedRow.querySelector(".model-confirm")!.hasAttribute("hidden");

    const wanted = models.map((model) => {
      let row = rows.get(model.key);
      if (!row) {
        row = newRow(model.key, this.actions);
        rows.set(model.key, row);
      }
      updateRow(row, model, state);
      return row.item;
    });
    for (const key of [...rows.keys()]) if (!models.some((m) => m.key === key)) rows.delete(key);
    // Putting the same rows back would take the focus away.
    const present = [...ui.models.children];
    if (present.length !== wanted.length || present.some((item, i) => item !== wanted[i])) {
      ui.models.replaceChildren(...wanted);
    }

    // A control that went away hands the focus on within its row: to the
    // answer that keeps the model when a removal is asked, back to Remove once
    // answered, else to the first button left.
    if (focusedRow && focused && ui.models.contains(focusedRow) && !canFocus(focused)) {
      const row = rows.get(focusedRow.dataset.key ?? "")!;
      const confirming = !row.confirm.hidden;
      const next =
        confirming && !wasConfirming
          ? row.keep
          : wasConfirming && canFocus(row.remove)
            ? row.remove
            : ([...focusedRow.querySelectorAll("button")].find(canFocus) ?? focusedRow);
      next?.focus();
    }
  }
}
