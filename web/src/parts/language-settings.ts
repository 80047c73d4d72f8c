// What the engine is told besides the recording: the spoken language,
// whether to translate into English, and the vocabulary.

import type { EngineOptions } from "../bridge";
import { LANGUAGES } from "../languages";
import type { PageStore } from "../store";
import { characterCount, VOCABULARY_LIMIT, vocabularyPrompt } from "../transcript";
import { element } from "./dom";

export class LanguageSettings {
  private readonly vocabulary = element<HTMLTextAreaElement>("vocabulary");
  private readonly vocabularyCount = element<HTMLParagraphElement>("vocabulary-count");

  constructor(private readonly store: PageStore) {
    const { settings } = store;
    const language = element<HTMLSelectElement>("language");
    const translate = element<HTMLInputElement>("translate");
    const { vocabulary } = this;
    language.replaceChildren(...LANGUAGES.map(({ code, name }) => new Option(name, code)));
    language.value = settings.language;
    translate.checked = settings.translate;
    vocabulary.value = settings.vocabulary;
    language.addEventListener("change", () => store.save({ language: language.value }));
    translate.addEventListener("change", () => store.save({ translate: translate.checked }));
    vocabulary.addEventListener("input", () => {
      store.save({ vocabulary: vocabulary.value });
      this.renderVocabularyCount();
    });
    this.renderVocabularyCount();
  }

  engineOptions(): EngineOptions {
    const { settings } = this.store;
    return { language: settings.language, translate: settings.translate, prompt: vocabularyPrompt(settings.vocabulary) };
  }

  // The limit counts the text as the engine gets it, one comma-separated line.
  private renderVocabularyCount() {
    const used = characterCount(vocabularyPrompt(this.vocabulary.value) ?? "");
    const over = used > VOCABULARY_LIMIT;
    this.vocabularyCount.textContent = over
      ? `${used} of ${VOCABULARY_LIMIT} characters: too long, the engine takes ${VOCABULARY_LIMIT} at most. Shorten the vocabulary.`
      : `${used} of ${VOCABULARY_LIMIT} characters`;
    this.vocabularyCount.classList.toggle("over", over);
    this.vocabulary.setAttribute("aria-invalid", String(over));
  }
}
