// The speech setup: what the back end found, the paths chosen instead, the
// notice on the Dictate tab saying what is missing, and how long the model
// stays loaded, with the engine's state while Settings is shown.

import { engineStatus, speechSetup, type SpeechSetup } from "../bridge";
import { KEEP_READY_CHOICES } from "../settings";
import type { PageStore, PathKey } from "../store";
import { fileName, renderSetupView } from "../views/setup-view";
import { element } from "./dom";
import type { Messages } from "./messages";

// While Settings is shown the line follows the engine, which may unload by itself.
const ENGINE_STATUS_PERIOD_MS = 2000;

// An option's value for each choice: "always" stands for null.
const keepReadyValue = (seconds: number | null) => (seconds === null ? "always" : String(seconds));

export class SpeechSetupPart {
  // The notice, and the line of the model found, for what other parts say about them.
  readonly notice = element<HTMLDivElement>("setup-notice");
  readonly modelLine = element<HTMLElement>("setup-model");
  private readonly ui = {
    setupEngine: element<HTMLElement>("setup-engine"),
    setupModel: this.modelLine,
    setupDirectory: element<HTMLElement>("setup-directory"),
    enginePath: element<HTMLInputElement>("engine-path"),
    modelPath: element<HTMLInputElement>("model-path"),
    resetPaths: element<HTMLButtonElement>("reset-paths"),
    setupNotice: this.notice,
    setupNoticeText: element<HTMLParagraphElement>("setup-notice-text"),
    keepReady: element<HTMLSelectElement>("keep-ready"),
    engineStatus: element<HTMLParagraphElement>("engine-status"),
  };
  private engineStatusTimer = 0;

  constructor(
    private readonly store: PageStore,
    private readonly messages: Messages,
    openSettings: () => void,
  ) {
    const { ui } = this;
    element("open-settings").addEventListener("click", openSettings);
    element("refresh-setup").addEventListener("click", () => {
      messages.clear();
      void this.refresh();
    });
    ui.enginePath.addEventListener("change", () => this.choosePath(ui.enginePath, "engine"));
    ui.modelPath.addEventListener("change", () => this.choosePath(ui.modelPath, "model"));
    ui.resetPaths.addEventListener("click", () => {
      store.save({ engine: null, model: null });
      ui.enginePath.value = "";
      ui.modelPath.value = "";
      store.changed();
    });

    ui.keepReady.replaceChildren(
      ...KEEP_READY_CHOICES.map(({ seconds, label }) => new Option(label, keepReadyValue(seconds))),
    );
    ui.keepReady.value = keepReadyValue(store.settings.keepReadySeconds);
    ui.keepReady.addEventListener("change", () => {
      const choice = KEEP_READY_CHOICES.find(({ seconds }) => keepReadyValue(seconds) === ui.keepReady.value);
      if (!choice) return;
      store.save({ keepReadySeconds: choice.seconds });
      void this.refreshEngineStatus();
    });
    store.subscribe(() => this.render());
  }

  // Reads the setup afresh; it shows with the store's next change.
  async load() {
    let setup: SpeechSetup | null = null;
    try {
      setup = await speechSetup();
    } catch (error) {
      this.messages.error("The speech setup could not be read", error, this.notice);
    }
    this.store.stage({ setup, setupLoaded: true });
  }

  async refresh() {
    await this.load();
    this.store.changed();
  }

  // Polls the engine's state while `shown`.
  watchEngineStatus(shown: boolean) {
    window.clearInterval(this.engineStatusTimer);
    this.engineStatusTimer = 0;
    if (!shown) return;
    void this.refreshEngineStatus();
    this.engineStatusTimer = window.setInterval(() => void this.refreshEngineStatus(), ENGINE_STATUS_PERIOD_MS);
  }

  // Also tells the back end the setting: at start, and at once when it changes.
  async refreshEngineStatus() {
    const line = this.ui.engineStatus;
    try {
      const status = await engineStatus(this.store.settings.keepReadySeconds);
      line.hidden = false;
      line.dataset.loaded = String(status.loaded);
      line.textContent =
        status.loaded && status.model !== null
          ? `The speech model is loaded: ${fileName(status.model)}.`
          : "The speech model is not loaded: the next dictation loads it.";
    } catch {
      // A back end that cannot tell leaves the line out.
      line.hidden = true;
      line.textContent = "";
    }
  }

  private render() {
    const { setup, setupLoaded, desktop } = this.store.state;
    const { settings } = this.store;
    renderSetupView(this.ui, {
      setup,
      loaded: setupLoaded,
      display: desktop?.display ?? null,
      chosen: settings.engine !== null || settings.model !== null,
      ...this.store.paths(),
    });
  }

  private choosePath(input: HTMLInputElement, key: PathKey) {
    this.store.choose(key, input.value.trim());
    this.store.changed();
  }
}
