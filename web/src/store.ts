// What several parts of the page read: the speech setup as the back end
// found it, the desktop session, the model download under way, and the
// user's choices. The parts that show the first three listen for changes;
// the choices are read when a part acts, so saving one tells no one.

import type { DesktopSetup, SpeechSetup } from "./bridge";
import type { DownloadProgress } from "./model-download";
import { loadSettings, saveSettings, type Settings } from "./settings";

// A model of the catalogue on its way. Its progress and whether it is being
// cancelled change in place, as the back end reports.
export interface CatalogueDownload {
  key: string;
  file: string;
  progress: DownloadProgress;
  cancelling: boolean;
}

// The back end's default model, from a back end without the model in its
// catalogue; it reports no progress, only its end.
export interface DefaultDownload {
  key: null;
  started: number; // performance.now()
}

// One download at a time, whichever way it was asked for.
export type Download = CatalogueDownload | DefaultDownload;

export interface PageState {
  setup: SpeechSetup | null;
  setupLoaded: boolean; // the back end has answered, or failed to
  desktop: DesktopSetup | null; // null until the back end has said
  download: Download | null;
}

export interface Paths {
  engine: string;
  model: string;
}

export type PathKey = keyof Paths;

export class PageStore {
  readonly settings: Readonly<Settings>;
  private readonly current: PageState = { setup: null, setupLoaded: false, desktop: null, download: null };
  private readonly listeners: (() => void)[] = [];

  constructor(private readonly storage: Storage = localStorage) {
    this.settings = loadSettings(storage);
  }

  get state(): Readonly<PageState> {
    return this.current;
  }

  // Listeners are told in the order they subscribed.
  subscribe(listener: () => void) {
    this.listeners.push(listener);
  }

  update(change: Partial<PageState>) {
    this.stage(change);
    this.changed();
  }

  // A change that shows with the next one told, when a step makes several.
  stage(change: Partial<PageState>) {
    Object.assign(this.current, change);
  }

  // Tells every listener: after staged changes, after a choice the page
  // shows (the paths), or when only time has passed, for the figures that
  // follow the clock.
  changed() {
    for (const listener of this.listeners) listener();
  }

  save(change: Partial<Settings>) {
    Object.assign(this.settings, change);
    saveSettings(this.settings as Settings, this.storage);
  }

  // An empty path, or the found path itself, follows what the setup finds.
  choose(key: PathKey, value: string) {
    const found = this.current.setup?.[key] ?? null;
    const chosen = value === "" || value === found ? null : value;
    this.save(key === "engine" ? { engine: chosen } : { model: chosen });
  }

  // The paths in use: chosen, else found, else "".
  paths(): Paths {
    const { setup } = this.current;
    return {
      engine: this.settings.engine ?? setup?.engine ?? "",
      model: this.settings.model ?? setup?.model ?? "",
    };
  }

  pathsReady(): boolean {
    const { engine, model } = this.paths();
    return engine !== "" && model !== "";
  }
}
