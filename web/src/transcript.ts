// What the page does with the engine's text before anyone sees it, and with
// the vocabulary before the engine sees it. Pure functions, tested as tables.

// ---- Non-speech markers ------------------------------------------------------

// whisper writes what it hears besides words as bracketed or parenthesised
// tokens ("[BLANK_AUDIO]", "[ Silence ]", "(music)", "[Applause]"); on a quiet
// recording that is all it writes.
const MARKER = /\[[^\[\]]*\]|\([^()]*\)/gu;
const WORDS = /[\p{L}\p{N}]/u;

// True when the text holds no words outside such markers: nothing was said.
export function isOnlyNonSpeech(text: string): boolean {
  return !WORDS.test(text.replace(MARKER, " "));
}

// ---- Vocabulary ----------------------------------------------------------------

// The longest prompt the back end takes, in characters (code points).
export const VOCABULARY_LIMIT = 1000;

// The vocabulary field holds names and terms one a line or separated by
// commas; the engine is given them as one comma-separated line, which reads
// to it like text it has already heard. Empty: no prompt at all.
export function vocabularyPrompt(field: string): string | null {
  const terms = field
    .split(/[\n,]/u)
    .map((term) => term.trim())
    .filter((term) => term !== "");
  return terms.length ? terms.join(", ") : null;
}

export function characterCount(text: string): number {
  let count = 0;
  for (const _ of text) count++;
  return count;
}

// ---- Replacements ----------------------------------------------------------------

export interface Replacement {
  from: string; // what the engine writes ("when I say")
  to: string; // what is typed instead
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/-]/gu, "\\$&");
}

// A phrase as a pattern: its words in any case, any run of white space between.
function phrasePattern(from: string): string {
  return from.trim().split(/\s+/u).map(escapeRegExp).join("\\s+");
}

// Applies every pair at once, whole words only and without regard to case:
// the longest phrase wins where two overlap, and replaced text is not looked
// at again (a pair cannot undo or repeat another).
export function applyReplacements(text: string, replacements: readonly Replacement[]): string {
  const usable = replacements.filter((r) => r.from.trim() !== "");
  if (!usable.length) return text;
  const byPattern = new Map<string, string>();
  for (const r of usable) {
    const key = r.from.trim().split(/\s+/u).join(" ").toLocaleLowerCase();
    if (!byPattern.has(key)) byPattern.set(key, r.to);
  }
  const phrases = [...byPattern.keys()].sort((a, b) => b.length - a.length);
  const pattern = new RegExp(
    `(?<![\\p{L}\\p{N}_])(?:${phrases.map((p) => `(${phrasePattern(p)})`).join("|")})(?![\\p{L}\\p{N}_])`,
    "giu",
  );
  return text.replace(pattern, (...match: unknown[]) => {
    const group = match.slice(1, phrases.length + 1).findIndex((g) => g !== undefined);
    return byPattern.get(phrases[group]) ?? String(match[0]);
  });
}

export const REPLACEMENTS_FILE_KIND = "quenwix-replacements";

// The export file: readable, and recognisable when it comes back.
export function replacementsJson(replacements: readonly Replacement[]): string {
  return JSON.stringify(
    { kind: REPLACEMENTS_FILE_KIND, version: 1, replacements: replacements.map(({ from, to }) => ({ from, to })) },
    null,
    2,
  );
}

export class ReplacementsFileError extends Error {}

// Reads an export file, or a plain list of pairs; a file that is neither is
// refused as a whole, so a wrong file never half-replaces the list.
export function parseReplacements(text: string): Replacement[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new ReplacementsFileError("The file is not JSON.");
  }
  const list =
    parsed && typeof parsed === "object" && !Array.isArray(parsed)
      ? (parsed as { replacements?: unknown }).replacements
      : parsed;
  if (!Array.isArray(list)) throw new ReplacementsFileError("The file holds no list of replacements.");
  return list.map((item, index) => {
    const pair = item as Partial<Record<string, unknown>> | null;
    if (!pair || typeof pair !== "object" || typeof pair.from !== "string" || typeof pair.to !== "string") {
      throw new ReplacementsFileError(`Replacement ${index + 1} needs a "from" and a "to" text.`);
    }
    return { from: pair.from, to: pair.to };
  });
}
