// The tab list: which view is shown, by click or by the arrow keys, Home and End.

import { element } from "./dom";

export type TabName = "dictate" | "history" | "settings";

export interface TabsHooks {
  leaving(): void; // another tab is about to be shown
  selected(name: TabName): void; // also when the tab shown is selected again
}

export class Tabs {
  private readonly tabs = [...document.querySelectorAll<HTMLButtonElement>('[role="tab"]')];

  constructor(private readonly hooks: TabsHooks) {
    for (const tab of this.tabs) {
      tab.addEventListener("click", () => this.selectTab(tab));
      tab.addEventListener("keydown", (event) => {
        const index = this.tabs.indexOf(tab);
        const moves: Record<string, number> = {
          ArrowRight: index + 1,
          ArrowLeft: index - 1,
          Home: 0,
          End: this.tabs.length - 1,
        };
        if (!(event.key in moves)) return;
        event.preventDefault();
        const next = (moves[event.key] + this.tabs.length) % this.tabs.length;
        this.selectTab(this.tabs[next], true);
      });
    }
  }

  select(name: TabName, focus = false) {
    this.selectTab(element<HTMLButtonElement>(`tab-${name}`), focus);
  }

  private selectTab(tab: HTMLButtonElement, focus = false) {
    if (tab.getAttribute("aria-selected") !== "true") this.hooks.leaving();
    for (const other of this.tabs) {
      const selected = other === tab;
      other.setAttribute("aria-selected", String(selected));
      other.tabIndex = selected ? 0 : -1;
      element(other.getAttribute("aria-controls")!).hidden = !selected;
    }
    if (focus) tab.focus();
    this.hooks.selected(tab.id.slice("tab-".length) as TabName);
  }
}
