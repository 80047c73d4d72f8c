// The History tab: the last transcripts, each to copy or insert again, and
// clearing them all once the user has said yes.

import { addEntry, loadHistory, saveHistory, type Entry } from "../history";
import { renderHistoryView } from "../views/history-view";
import { element, setAvailable } from "./dom";

export interface HistoryParts {
  busy(): boolean; // a dictation is under way
  copy(text: string, from: HTMLElement): void;
  insert(text: string, from: HTMLElement): void;
  cleared(): void; // the transcripts are gone
  showTab(): void; // with the focus, once nothing is left in it to act on
}

export class HistoryTab {
  private readonly ui = {
    history: element<HTMLOListElement>("history"),
    historyEmpty: element<HTMLParagraphElement>("history-empty"),
    clearHistory: element<HTMLButtonElement>("clear-history"),
    confirm: element<HTMLDivElement>("clear-history-confirm"),
    question: element<HTMLParagraphElement>("clear-history-question"),
    yes: element<HTMLButtonElement>("clear-history-yes"),
    no: element<HTMLButtonElement>("clear-history-no"),
  };
  private entries: Entry[] = loadHistory();

  constructor(private readonly parts: HistoryParts) {
    const { ui } = this;
    // Clearing asks first: nothing brings the transcripts back.
    ui.clearHistory.addEventListener("click", () => {
      const count = this.entries.length;
      ui.question.textContent = `Delete all ${count} transcript${count === 1 ? "" : "s"} from the history? This cannot be undone.`;
      ui.confirm.hidden = false;
      ui.clearHistory.hidden = true;
      ui.no.focus();
    });
    ui.no.addEventListener("click", () => this.keep());
    ui.yes.addEventListener("click", () => {
      this.entries = [];
      parts.cleared();
      saveHistory(this.entries);
      ui.confirm.hidden = true;
      this.render();
      parts.showTab();
    });
  }

  // A new transcript, or a newer text of one already kept.
  add(entry: Entry) {
    this.entries = addEntry(this.entries, entry);
    saveHistory(this.entries);
    this.render();
  }

  render() {
    const { ui, parts } = this;
    renderHistoryView(ui, this.entries, { busy: parts.busy(), copy: parts.copy, insert: parts.insert });
    ui.clearHistory.hidden = this.entries.length === 0 || !ui.confirm.hidden;
  }

  // Nothing can be inserted again while a dictation is under way.
  showBusy(busy: boolean) {
    for (const button of this.ui.history.querySelectorAll<HTMLButtonElement>("button[data-action='insert']")) {
      setAvailable(button, !busy);
    }
  }

  // The question belongs to the tab it came up on.
  closeQuestion() {
    if (this.ui.confirm.hidden) return;
    this.ui.confirm.hidden = true;
    this.render();
  }

  // True when Escape answered the question.
  escape(): boolean {
    if (this.ui.confirm.hidden) return false;
    this.keep();
    return true;
  }

  private keep() {
    this.ui.confirm.hidden = true;
    this.render();
    this.ui.clearHistory.focus();
  }
}
