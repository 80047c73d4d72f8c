// The models and their downloads, all in one place: the catalogue's list in
// Settings (download, cancel, resume, use, remove), the default model's
// download from the Dictate tab's notice, and from Settings where the back
// end has no catalogue. Only one download runs at a time; the store holds it.

import { cancelModelDownload, downloadSpeechModel, onModelDownload, removeSpeechModel, type SpeechModel } from "../bridge";
import { elapsedText } from "../audio/take";
import { DownloadProgress, megabytes } from "../model-download";
import type { CatalogueDownload, PageStore } from "../store";
import { renderDownloadView, type NoticeDownload } from "../views/download-view";
import { ModelsView } from "../views/models-view";
import { fileName, modelFileName, modelSizeMb } from "../views/setup-view";
import { element } from "./dom";
import { messageOf, type Messages } from "./messages";

// The text the back end ends a cancelled download with.
const CANCELLED = "Download failed: cancelled.";

// Keeps the elapsed time, the rate and the time left true while no report comes.
const TICK_MS = 1000;

export interface CatalogueParts {
  store: PageStore;
  messages: Messages;
  speech: { notice: HTMLElement; modelLine: HTMLElement; load(): Promise<void>; refresh(): Promise<void> };
  // The first dictation, the step after a download from the notice.
  nextStep: { near(): HTMLElement; focus(): void };
}

export class Catalogue {
  private readonly ui = {
    downloadBox: element<HTMLDivElement>("download-box"),
    download: element<HTMLButtonElement>("download"),
    downloadStatus: element<HTMLParagraphElement>("download-status"),
    downloadBusy: element<HTMLDivElement>("download-busy"),
    setupDownload: element<HTMLButtonElement>("setup-download"),
    setupProgressBox: element<HTMLDivElement>("setup-progress-box"),
    setupProgress: element<HTMLDivElement>("setup-progress"),
    setupProgressFill: element<HTMLDivElement>("setup-progress-fill"),
    setupProgressText: element<HTMLParagraphElement>("setup-progress-text"),
    modelsBox: element<HTMLDivElement>("models-box"),
    models: element<HTMLUListElement>("models"),
  };
  private readonly store: PageStore;
  private readonly messages: Messages;
  // Where a download was asked from, for its messages and for the focus once
  // the notice that held it is gone.
  private fromNotice = false;
  private confirming: string | null = null; // the model whose removal waits for a yes
  private removing: string | null = null;
  private readonly resumable = new Set<string>(); // cancelled downloads, their part kept
  private timer = 0;
  private readonly list = new ModelsView(this.ui, {
    use: (key) => {
      const path = this.model(key)?.path;
      if (!path) return;
      this.store.choose("model", path);
      this.store.changed();
    },
    download: (key) => void this.downloadModel(key),
    cancel: (key) => void this.cancelDownload(key),
    askRemoval: (key) => {
      this.confirming = key;
      this.renderList();
    },
    remove: (key) => void this.removeModel(key),
    keep: () => {
      this.confirming = null;
      this.renderList();
    },
  });

  constructor(private readonly parts: CatalogueParts) {
    const { store, messages } = parts;
    this.store = store;
    this.messages = messages;
    this.ui.setupDownload.addEventListener("click", () => {
      if (this.downloading) return;
      this.fromNotice = true;
      const key = this.defaultKey();
      void (key ? this.downloadModel(key) : this.downloadDefault());
    });
    void onModelDownload(({ file, received, total, state }) => {
      const current = this.catalogueDownload;
      if (!current || current.file !== fileName(file)) return;
      current.progress.update(received, total, state === "verifying", performance.now());
      if (this.fromNotice) store.changed();
      else this.renderList();
    }).catch((error) => messages.error("The progress of downloads is not available", error));
    this.ui.download.addEventListener("click", () => void this.downloadDefault());
    store.subscribe(() => this.render());
  }

  private get downloading(): boolean {
    return this.store.state.download !== null;
  }

  private get catalogueDownload(): CatalogueDownload | null {
    const { download } = this.store.state;
    return download && download.key !== null ? download : null;
  }

  private render() {
    const { setup, download } = this.store.state;
    renderDownloadView(this.ui, {
      setup,
      started: !this.fromNotice && download && download.key === null ? download.started : null,
      notice: this.noticeDownload(),
      downloading: this.downloading,
      model: this.store.paths().model,
    });
    this.renderList();
  }

  private renderList() {
    this.list.render({
      models: this.store.state.setup?.models ?? null,
      inUse: this.store.paths().model,
      download: this.catalogueDownload,
      confirming: this.confirming,
      removing: this.removing,
      resumable: this.resumable,
      now: performance.now(),
    });
  }

  // The default model's download as the notice shows it, when the notice started it.
  private noticeDownload(): NoticeDownload | null {
    if (!this.fromNotice) return null;
    const { setup, download } = this.store.state;
    const file = modelFileName(setup);
    if (!download) return null;
    if (download.key !== null) {
      const { progress } = download;
      const text = progress.received > 0 || progress.verifying ? progress.text(performance.now()) : "Starting…";
      return { fraction: progress.fraction, text: `${file}: ${text}` };
    }
    const seconds = (performance.now() - download.started) / 1000;
    return { fraction: null, text: `${file}: ${elapsedText(seconds)} elapsed, about ${modelSizeMb(setup)} MB to fetch.` };
  }

  private defaultKey(): string | null {
    const { setup } = this.store.state;
    const file = modelFileName(setup);
    return setup?.models?.find((model) => model.file === file)?.key ?? null;
  }

  private model(key: string): SpeechModel | undefined {
    return this.store.state.setup?.models?.find((model) => model.key === key);
  }

  private row(key: string): HTMLElement {
    return this.ui.models.querySelector<HTMLElement>(`li[data-key="${CSS.escape(key)}"]`) ?? this.ui.modelsBox;
  }

  // The back end's default model, which reports no progress.
  private async downloadDefault() {
    if (this.downloading) return;
    const { store, messages } = this;
    messages.clear();
    store.stage({ download: { key: null, started: performance.now() } });
    this.timer = window.setInterval(() => store.changed(), TICK_MS);
    this.ui.downloadStatus.textContent = "";
    store.changed();
    let ready: string | null = null;
    try {
      ready = await downloadSpeechModel();
    } catch (error) {
      messages.error("The model download failed", error, this.fromNotice ? this.parts.speech.notice : this.ui.downloadBox);
    } finally {
      this.ui.downloadStatus.textContent = "";
      window.clearInterval(this.timer);
      store.stage({ download: null });
    }
    const near = this.fromNotice ? this.parts.nextStep.near() : this.parts.speech.modelLine;
    await this.parts.speech.load();
    this.afterDownload();
    if (ready !== null) messages.show("info", "The model is ready", ready, near);
  }

  private async downloadModel(key: string) {
    const model = this.model(key);
    if (!model || this.downloading) return;
    const { store, messages } = this;
    messages.clear();
    this.confirming = null;
    const current: CatalogueDownload = { key, file: model.file, progress: new DownloadProgress(model.bytes), cancelling: false };
    store.stage({ download: current });
    const row = () => this.row(key);
    const cause = () => (this.fromNotice ? this.parts.speech.notice : row());
    this.timer = window.setInterval(this.fromNotice ? () => store.changed() : () => this.renderList(), TICK_MS);
    store.changed();
    let path: string | null = null;
    try {
      path = await downloadSpeechModel(key);
      this.resumable.delete(key);
    } catch (error) {
      const text = messageOf(error);
      if (current.cancelling || text === CANCELLED) {
        this.resumable.add(key);
        const fetched = current.progress.received;
        const kept =
          fetched > 0
            ? `The ${megabytes(fetched).toFixed(1)} MB of ${model.file} fetched so far are kept`
            : `What was fetched of ${model.file} is kept`;
        messages.show("info", "Download cancelled", `${kept}: Resume download carries on from there.`, cause());
      } else {
        // Whether anything was kept is for the back end to say; only a
        // cancellation is known to keep its part.
        this.resumable.delete(key);
        messages.error("The model download failed", error, cause());
      }
    } finally {
      window.clearInterval(this.timer);
      store.stage({ download: null });
    }
    await this.parts.speech.load();
    // The model just fetched is the one wanted for dictation.
    if (path !== null) store.choose("model", path);
    const near = this.fromNotice ? this.parts.nextStep.near() : row();
    this.afterDownload();
    if (path !== null) messages.show("info", "The model is ready", `${key} is now used for dictation: ${path}`, near);
  }

  // With the model in place the notice goes away: the focus it had goes to
  // the next step.
  private afterDownload() {
    const wasNotice = this.fromNotice;
    this.fromNotice = false;
    this.store.changed();
    const { notice } = this.parts.speech;
    if (!wasNotice || !notice.hidden) return;
    const lost = document.activeElement === document.body || notice.contains(document.activeElement);
    if (lost) this.parts.nextStep.focus();
  }

  private async cancelDownload(key: string) {
    const current = this.catalogueDownload;
    if (!current || current.key !== key || current.cancelling) return;
    current.cancelling = true;
    this.renderList();
    try {
      await cancelModelDownload(key);
    } catch (error) {
      current.cancelling = false;
      this.messages.error("The download could not be cancelled", error, this.row(key));
      this.renderList();
    }
  }

  private async removeModel(key: string) {
    const model = this.model(key);
    if (!model || this.removing !== null) return;
    const { store, messages } = this;
    this.confirming = null;
    this.removing = key;
    messages.clear();
    this.renderList();
    try {
      await removeSpeechModel(key);
      // A model chosen by hand that is gone leaves dictation to what the setup finds.
      if (store.settings.model !== null && store.settings.model === model.path) store.save({ model: null });
      messages.show("info", "", `${model.file} was removed from the model folder.`, this.row(key));
    } catch (error) {
      messages.error("The model could not be removed", error, this.row(key));
    } finally {
      this.removing = null;
    }
    await this.parts.speech.refresh();
  }
}
