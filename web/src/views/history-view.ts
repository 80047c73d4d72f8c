// The History tab: earlier transcripts, newest first, each to copy or insert again.

import type { Entry } from "../history";

export interface HistoryElements {
  history: HTMLOListElement;
  historyEmpty: HTMLElement;
  clearHistory: HTMLElement;
}

export interface HistoryActions {
  busy: boolean; // a dictation is under way: nothing can be inserted
  // `from` is the transcript's item, for what comes of it to show beside.
  copy(text: string, from: HTMLElement): void;
  insert(text: string, from: HTMLElement): void;
}

const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

function button(label: string, action: string, aria: string, onClick: () => void): HTMLButtonElement {
  const made = document.createElement("button");
  made.type = "button";
  made.textContent = label;
  made.dataset.action = action;
  made.setAttribute("aria-label", aria);
  made.addEventListener("click", onClick);
  return made;
}

export function renderHistoryView(ui: HistoryElements, entries: readonly Entry[], actions: HistoryActions) {
  const items = entries.map((entry) => {
    const item = document.createElement("li");
    item.dataset.id = entry.id;
    const time = document.createElement("time");
    time.dateTime = new Date(entry.at).toISOString();
    time.textContent = timeFormat.format(entry.at);
    const text = document.createElement("p");
    text.className = "text";
    text.textContent = entry.text;
    const buttons = document.createElement("div");
    buttons.className = "actions";
    const insert = button("Insert again", "insert", `Insert again: the transcript of ${time.textContent}`, () =>
      actions.insert(entry.text, item),
    );
    insert.disabled = actions.busy;
    buttons.append(
      button("Copy", "copy", `Copy the transcript of ${time.textContent}`, () => actions.copy(entry.text, item)),
      insert,
    );
    item.append(time, text, buttons);
    return item;
  });
  ui.history.replaceChildren(...items);
  ui.historyEmpty.hidden = entries.length > 0;
  ui.clearHistory.hidden = entries.length === 0;
}
