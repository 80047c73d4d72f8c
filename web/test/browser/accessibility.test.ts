import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { accessibilityProblems, CATALOGUE, close, FOUND_SETUP, launch, open, StandIn, waitFor } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const THEMES = ["light", "dark"] as const;

// A back end where the engine is found and no model yet: the first run.
function firstRun() {
  return new StandIn()
    .on("speech_setup", () => ({
      ...FOUND_SETUP,
      model: null,
      models: CATALOGUE.map((m) => ({ ...m, present: false, path: null })),
    }))
    .on("desktop_setup", () => ({
      display: "wayland",
      desktop: "GNOME",
      shortcut_program: "/usr/bin/quenwix-shortcut",
      clipboard_restored: false,
    }));
}

const everyday = {
  history: [
    { id: "a", text: "earlier", at: 1_700_000_000_000 },
    { id: "b", text: "before that", at: 1_699_000_000_000 },
  ],
  settings: { replacements: [{ from: "quen wicks", to: "Quenwix" }], vocabulary: "Quenwix, whisper" },
};

// Contrast ratio of two CSS colours, as WCAG computes it; colours with
// transparency are taken over the page's background.
const contrastScript = `
  window.__contrast = (a, b) => {
    const parse = (c) => (c.match(/[\\d.]+/g) || []).map(Number);
    const luminance = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const [x, y] = [luminance(parse(a)), luminance(parse(b))].sort((p, q) => p - q);
    return (y + 0.05) / (x + 0.05);
  };
  // The colour behind an element: its nearest ancestor's opaque background.
  window.__behind = (element) => {
    for (let at = element.parentElement; at; at = at.parentElement) {
      const colour = getComputedStyle(at).backgroundColor;
      if (colour !== "rgba(0, 0, 0, 0)" && colour !== "transparent") return colour;
    }
    return getComputedStyle(document.body).backgroundColor;
  };`;

// Each visible control whose border is under 3:1 against what surrounds it
// (WCAG 1.4.11), and the meter's fill against its track.
async function weakBoundaries(page: Page): Promise<string[]> {
  await page.evaluate(contrastScript);
  return page.evaluate(() => {
    const w = window as any;
    const weak: string[] = [];
    const controls = [...document.querySelectorAll<HTMLElement>("button, input, select, textarea, .meter")];
    for (const control of controls) {
      // Controls that cannot act now are exempt, as WCAG has it.
      const inactive = (control as HTMLButtonElement).disabled || control.getAttribute("aria-disabled") === "true";
      if (control.offsetParent === null || inactive) continue;
      const style = getComputedStyle(control);
      if (parseFloat(style.borderTopWidth) === 0 || style.borderTopStyle === "none") continue;
      const ratio = w.__contrast(style.borderTopColor, w.__behind(control));
      if (ratio < 3) weak.push(`${control.id || control.outerHTML.slice(0, 60)} border ${ratio.toFixed(2)}`);
    }
    const fill = getComputedStyle(document.querySelector("#meter-fill")!).backgroundColor;
    const track = getComputedStyle(document.querySelector("#meter")!).backgroundColor;
    const meter = w.__contrast(fill, track);
    if (meter < 3) weak.push(`meter fill ${meter.toFixed(2)}`);
    return weak;
  });
}

describe("accessibility", () => {
  it("axe finds nothing in any view, in either theme, on the first run and every day", async () => {
    for (const colorScheme of THEMES) {
      for (const [name, standIn, options] of [
        ["first run", firstRun(), {}],
        ["every day", new StandIn(), everyday],
      ] as const) {
        const opened = await open(browser, standIn, options);
        const { page } = opened;
        await page.emulateMedia({ colorScheme });
        await waitFor(() => standIn.callsOf("speech_setup").length === 1);
        await waitFor(() => standIn.callsOf("desktop_setup").length === 1);
        if (name === "first run") {
          // Not set up: the Start button that cannot act is still to be read.
          await page.evaluate(contrastScript);
          const readable = await page.evaluate(() => {
            const style = getComputedStyle(document.querySelector("#record")!);
            return (window as any).__contrast(style.color, style.backgroundColor);
          });
          expect(await page.locator("#record").isDisabled()).toBe(true);
          expect(readable, colorScheme).toBeGreaterThanOrEqual(4.5);
        }
        for (const tab of ["dictate", "history", "settings"]) {
          await page.locator(`#tab-${tab}`).click();
          expect(await accessibilityProblems(page), `${colorScheme}, ${name}, ${tab}`).toEqual([]);
          expect(await weakBoundaries(page), `${colorScheme}, ${name}, ${tab}`).toEqual([]);
        }
        await close(opened);
      }
    }
  });

  it("axe finds nothing in the states between: a download, a recording, a message, a question, a field over its limit", async () => {
    for (const colorScheme of THEMES) {
      const standIn = firstRun()
        .on("download_speech_model", () => new Promise(() => {}))
        .on("plugin:clipboard-manager|write_text", () => {
          throw "The clipboard is held by another program.";
        });
      const opened = await open(browser, standIn, everyday);
      const { page } = opened;
      await page.emulateMedia({ colorScheme });
      const check = async (state: string) => {
        expect(await accessibilityProblems(page), `${colorScheme}, ${state}`).toEqual([]);
        expect(await weakBoundaries(page), `${colorScheme}, ${state}`).toEqual([]);
      };
      await page.locator("#setup-download").click();
      await page.evaluate(() =>
        (window as any).__event("model-download", { file: "ggml-base.bin", received: 9e7, total: 147_951_465, state: "downloading" }),
      );
      await waitFor(() => page.locator("#setup-progress").isVisible());
      await check("downloading from the notice");

      await page.locator("#tab-history").click();
      await page.locator('#history li:first-child button[data-action="copy"]').click();
      await waitFor(() => page.locator("#message").isVisible());
      await check("a failure shown");
      await page.keyboard.press("Escape");
      await page.locator("#clear-history").click();
      await check("asked to clear the history");
      await page.keyboard.press("Escape");

      await page.locator("#tab-settings").click();
      await page.locator("#vocabulary").fill("word, ".repeat(200));
      expect(await page.locator("#vocabulary").getAttribute("aria-invalid")).toBe("true");
      await check("a vocabulary over its limit");
      await close(opened);

      const recording = await open(browser, new StandIn());
      await recording.page.emulateMedia({ colorScheme });
      await waitFor(() => recording.page.locator("#record").isEnabled());
      await recording.page.locator("#record").click();
      await waitFor(async () => (await recording.page.locator("#state").textContent()) === "Listening…");
      expect(await accessibilityProblems(recording.page), `${colorScheme}, recording`).toEqual([]);
      await recording.page.keyboard.press("Escape");
      await close(recording);
    }
  });

  it("keeps the focus ring apart from the Start button's colour", async () => {
    for (const colorScheme of THEMES) {
      const opened = await open(browser, new StandIn());
      const { page } = opened;
      await page.emulateMedia({ colorScheme });
      await waitFor(() => page.locator("#record").isEnabled());
      await page.locator("#microphone").focus();
      await page.keyboard.press("Shift+Tab");
      expect(await page.evaluate(() => document.activeElement?.id)).toBe("record");
      await page.evaluate(contrastScript);
      // The ring and the button are told apart by a band painted between
      // them, as the ring's own colour is close to the button's.
      const [ringToBand, bandToButton] = await page.evaluate(() => {
        const w = window as any;
        const style = getComputedStyle(document.querySelector("#record")!);
        const band = style.boxShadow.match(/rgba?\([^)]*\)/)?.[0];
        if (!band) return [0, 0];
        return [w.__contrast(style.outlineColor, band), w.__contrast(band, style.backgroundColor)];
      });
      expect(ringToBand, colorScheme).toBeGreaterThanOrEqual(3);
      expect(bandToButton, colorScheme).toBeGreaterThanOrEqual(3);
      await close(opened);
    }
  });
});
