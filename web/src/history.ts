// The last transcripts, newest first, kept by the page.

export interface Entry {
  id: string;
  text: string;
  at: number; // milliseconds since the epoch
}

export const HISTORY_LIMIT = 50;
const KEY = "quenwix.history";

export function loadHistory(storage: Storage = localStorage): Entry[] {
  try {
    const parsed = JSON.parse(storage.getItem(KEY) ?? "[]");
    if (!Array.isArray(parsed)) return [];
    return parsed
      .filter((e) => e && typeof e.id === "string" && typeof e.text === "string" && typeof e.at === "number")
      .slice(0, HISTORY_LIMIT);
  } catch {
    return [];
  }
}

export function saveHistory(entries: Entry[], storage: Storage = localStorage) {
  try {
    storage.setItem(KEY, JSON.stringify(entries.slice(0, HISTORY_LIMIT)));
  } catch {
    // Storage full or disabled: the history still holds for this session.
  }
}

let counter = 0;
export function newEntry(text: string, at = Date.now()): Entry {
  return { id: `${at.toString(36)}-${(counter++).toString(36)}`, text, at };
}

export function addEntry(entries: Entry[], entry: Entry): Entry[] {
  return [entry, ...entries.filter((e) => e.id !== entry.id)].slice(0, HISTORY_LIMIT);
}
