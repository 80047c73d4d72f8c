// Starts the page and wires its parts together. Each part owns its elements,
// its state and its calls to the back end; what several of them read lives
// in the store, and every part that shows it follows its changes.

import "./style.css";
import { prepareRecording } from "./audio/recorder";
import { CommandError } from "./bridge";
import { Catalogue } from "./parts/catalogue";
import { DictateCard } from "./parts/dictate";
import { DictationSettings } from "./parts/dictation-settings";
import { HistoryTab } from "./parts/history-tab";
import { LanguageSettings } from "./parts/language-settings";
import { Messages } from "./parts/messages";
import { Replacements } from "./parts/replacements";
import { SpeechSetupPart } from "./parts/speech-setup";
import { Tabs } from "./parts/tabs";
import { PageStore } from "./store";

const store = new PageStore();
const messages = new Messages();

const tabs = new Tabs({
  // A message, or a question, belongs to the tab it came up on.
  leaving: () => {
    messages.clear();
    history.closeQuestion();
  },
  selected: (name) => speech.watchEngineStatus(name === "settings"),
});

// The parts that show the store follow it in this order: the setup, the
// downloads and the list, the recorder.
const speech = new SpeechSetupPart(store, messages, () => tabs.select("settings", true));

new Catalogue({
  store,
  messages,
  speech,
  nextStep: { near: () => dictate.recorder, focus: () => dictate.focusRecord() },
});

const dictationSettings = new DictationSettings(store, messages);
const language = new LanguageSettings(store);
new Replacements(store, messages);

const dictate = new DictateCard({
  store,
  messages,
  tabs,
  history: { add: (entry) => history.add(entry), showBusy: (busy) => history.showBusy(busy) },
  microphone: { field: dictationSettings.microphoneField, refresh: () => dictationSettings.refreshMicrophones() },
  shortcutMode: () => dictationSettings.shortcutMode(),
  engineOptions: () => language.engineOptions(),
});

document.addEventListener("keydown", (event) => {
  if (event.isComposing) return;
  // Escape closes what is open, the dictation first.
  if (event.key === "Escape") {
    if (dictate.escape() || history.escape() || messages.escape()) event.preventDefault();
    return;
  }
  if (event.key === "Enter" && dictate.enter(event.target)) event.preventDefault();
});

const history = new HistoryTab({
  busy: () => dictate.busy,
  copy: (text, from) => void messages.copy(text, from),
  insert: (text, from) => dictate.insertFrom(text, from),
  cleared: () => dictate.forgetEntry(),
  showTab: () => tabs.select("history", true),
});

// Last, once what the message lies next to has moved.
store.subscribe(() => messages.place());

history.render();
dictate.render();
prepareRecording();
void dictationSettings.refreshMicrophones();
void speech.refresh();
void speech.refreshEngineStatus();
dictationSettings.loadDesktop();

// Failures of this page's own code land in the same place as the rest.
window.addEventListener("unhandledrejection", (event) => {
  if (event.reason instanceof CommandError) return;
  messages.error("Something went wrong", event.reason);
});
