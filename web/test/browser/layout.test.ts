import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { close, launch, message, open, StandIn, startRecording, waitFor } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const SIZES = [
  { width: 520, height: 480 },
  { width: 860, height: 640 },
];

// Which of the selectors, with their focus ring's room (4 px) around them,
// lie outside the scrolling region's visible part.
async function outOfView(page: Page, selectors: string[]) {
  return page.evaluate((selectors) => {
    const region = document.querySelector("main")!;
    const r = region.getBoundingClientRect();
    const top = r.top + region.clientTop;
    const bottom = top + region.clientHeight;
    const left = r.left + region.clientLeft;
    const right = left + region.clientWidth;
    return selectors.filter((s) => {
      const b = document.querySelector(s)!.getBoundingClientRect();
      return b.top - 4 < top || b.bottom + 4 > bottom || b.left - 4 < left || b.right + 4 > right;
    });
  }, selectors);
}

describe("layout", () => {
  it("shows the whole Dictate tab without scrolling, a failure included, at every size", async () => {
    for (const viewport of SIZES) {
      for (const colorScheme of ["light", "dark"] as const) {
        const standIn = new StandIn().on("transcribe_audio", () => {
          throw "Speech engine failed. Check model and audio compatibility.";
        });
        const opened = await open(browser, standIn, { viewport, settings: { silenceSeconds: 0 } });
        const { page } = opened;
        await page.emulateMedia({ colorScheme });
        await waitFor(() => page.locator("#record").isEnabled());
        const needed = ["#state", "#record", "#meter", "#how-to", "#microphone", "#transcript", "#insert", "#copy"];
        const at = `${viewport.width}×${viewport.height} ${colorScheme}`;
        expect(await outOfView(page, needed), at).toEqual([]);
        await startRecording(page);
        await page.keyboard.press("Enter");
        await message(page);
        expect(await outOfView(page, [".recorder", "#message", "#message-close"]), at).toEqual([]);
        expect(await page.evaluate(() => document.querySelector("main")!.scrollTop), at).toBe(0);
        await close(opened);
      }
    }
  });

  it("leaves room for the focus ring around the last controls of Settings", async () => {
    for (const viewport of SIZES) {
      const opened = await open(browser, new StandIn(), { viewport, settings: { replacements: [{ from: "a", to: "b" }] } });
      const { page } = opened;
      await page.locator("#tab-settings").click();
      await page.locator("#export-replacements").focus();
      await page.evaluate(() => {
        const main = document.querySelector("main")!;
        main.scrollTop = main.scrollHeight;
      });
      const last = ["#add-replacement", "#import-replacements", "#export-replacements", "#replacements tr:last-child button"];
      expect(await outOfView(page, last), `${viewport.width}×${viewport.height}`).toEqual([]);
      expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(viewport.width);
      await close(opened);
    }
  });
});
