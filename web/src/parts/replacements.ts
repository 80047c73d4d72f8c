// The replacements table in Settings: pairs of what the engine writes and
// what to type instead, edited in place, imported from and exported to a file.

import type { PageStore } from "../store";
import { parseReplacements, replacementsJson, type Replacement } from "../transcript";
import { element } from "./dom";
import type { Messages } from "./messages";

export class Replacements {
  private readonly ui = {
    rows: element<HTMLTableSectionElement>("replacements"),
    empty: element<HTMLParagraphElement>("replacements-empty"),
    add: element<HTMLButtonElement>("add-replacement"),
    import: element<HTMLButtonElement>("import-replacements"),
    export: element<HTMLButtonElement>("export-replacements"),
    file: element<HTMLInputElement>("replacements-file"),
    actions: element<HTMLButtonElement>("add-replacement").parentElement!,
  };

  constructor(
    private readonly store: PageStore,
    messages: Messages,
  ) {
    const { ui } = this;
    ui.add.addEventListener("click", () => {
      this.save([...this.list, { from: "", to: "" }]);
      this.render();
      ui.rows.querySelector<HTMLInputElement>("tr:last-child input")?.focus();
    });

    ui.export.addEventListener("click", () => {
      const file = new Blob([replacementsJson(this.list)], { type: "application/json" });
      const link = document.createElement("a");
      link.href = URL.createObjectURL(file);
      link.download = "quenwix-replacements.json";
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 0);
    });

    ui.import.addEventListener("click", () => ui.file.click());
    ui.file.addEventListener("change", async () => {
      const file = ui.file.files?.[0];
      ui.file.value = "";
      if (!file) return;
      try {
        const imported = parseReplacements(await file.text());
        // Imported pairs replace those with the same "when I say"; the rest stay.
        const key = (r: Replacement) => r.from.trim().toLocaleLowerCase();
        const incoming = new Set(imported.map(key));
        this.save([...this.list.filter((r) => !incoming.has(key(r))), ...imported]);
        this.render();
        const count = `${imported.length} replacement${imported.length === 1 ? "" : "s"}`;
        messages.show("info", "", `Imported ${count}.`, ui.actions);
      } catch (error) {
        messages.error("The replacements could not be imported", error, ui.actions);
      }
    });
    this.render();
  }

  private get list(): readonly Replacement[] {
    return this.store.settings.replacements;
  }

  private save(replacements: Replacement[]) {
    this.store.save({ replacements });
  }

  private render() {
    const { ui, list } = this;
    ui.rows.replaceChildren(...list.map((replacement, index) => this.row(replacement, index)));
    ui.empty.hidden = list.length > 0;
    ui.export.disabled = list.length === 0;
  }

  private row(replacement: Replacement, index: number): HTMLTableRowElement {
    const row = document.createElement("tr");
    const cell = (key: "from" | "to", label: string) => {
      const input = document.createElement("input");
      input.type = "text";
      input.value = replacement[key];
      input.spellcheck = false;
      input.dataset.field = key;
      input.setAttribute("aria-label", `${label} (replacement ${index + 1})`);
      input.addEventListener("input", () => {
        this.save(this.list.map((r, i) => (i === index ? { ...r, [key]: input.value } : r)));
      });
      const td = document.createElement("td");
      td.append(input);
      return td;
    };
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "quiet";
    remove.textContent = "Remove";
    remove.setAttribute("aria-label", `Remove replacement ${index + 1}`);
    remove.addEventListener("click", () => {
      this.save(this.list.filter((_, i) => i !== index));
      this.render();
      // The row that took this one's place, else the one above, else Add.
      const rows = this.ui.rows.rows;
      const next = rows[Math.min(index, rows.length - 1)]?.querySelector("button");
      (next ?? this.ui.add).focus();
    });
    const removeCell = document.createElement("td");
    removeCell.append(remove);
    row.append(cell("from", "When I say"), cell("to", "Write instead"), removeCell);
    return row;
  }
}
