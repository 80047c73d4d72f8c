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

const history = [{ id: "h1", text: "from the history", at: 1_700_000_000_000 }];

// How far the message is from what it is about: 0 when just under or over it.
async function distance(page: Page, cause: string) {
  return page.evaluate((cause) => {
    const a = document.querySelector(cause)!.getBoundingClientRect();
    const m = document.querySelector("#message")!.getBoundingClientRect();
    const gap = m.top >= a.bottom ? m.top - a.bottom : a.top - m.bottom;
    const inView = m.top >= 0 && m.bottom <= innerHeight && m.left >= 0 && m.right <= innerWidth;
    return { gap, inView };
  }, cause);
}

describe("messages", () => {
  it("show beside what caused them, in view, at either window size", async () => {
    const cases: { name: string; cause: string; act: (page: Page) => Promise<unknown> }[] = [
      {
        name: "a failed transcription",
        cause: ".recorder",
        act: async (page) => {
          await startRecording(page);
          await page.keyboard.press("Enter");
        },
      },
      { name: "a copy from Dictate", cause: ".transcript .actions", act: (page) => page.locator("#copy").click() },
      {
        name: "a copy from History",
        cause: "#history li",
        act: async (page) => {
          await page.locator("#tab-history").click();
          await page.locator('#history button[data-action="copy"]').click();
        },
      },
      {
        name: "an import that fails",
        cause: "#add-replacement",
        act: async (page) => {
          await page.locator("#tab-settings").click();
          await page.locator("#replacements-file").setInputFiles({ name: "r.json", mimeType: "application/json", buffer: Buffer.from("not json") });
        },
      },
    ];
    for (const viewport of [{ width: 860, height: 640 }, { width: 520, height: 480 }]) {
      for (const { name, cause, act } of cases) {
        const standIn = new StandIn().on("transcribe_audio", () => {
          throw "Speech engine failed.";
        });
        const opened = await open(browser, standIn, { viewport, history, settings: { silenceSeconds: 0 } });
        const { page } = opened;
        await waitFor(() => page.locator("#record").isEnabled());
        await page.locator("#transcript").fill("some text");
        await act(page);
        await message(page);
        if (cause === "#add-replacement") await page.locator("#add-replacement").scrollIntoViewIfNeeded();
        const where = await distance(page, cause);
        expect(where.gap, `${name} at ${viewport.width}`).toBeGreaterThanOrEqual(0);
        expect(where.gap, `${name} at ${viewport.width}`).toBeLessThan(16);
        expect(where.inView, `${name} at ${viewport.width}`).toBe(true);
        await close(opened);
      }
    }
  });

  it("close by themselves when all went well, stay when something failed, and close with Escape", async () => {
    let refuse = false;
    const standIn = new StandIn().on("plugin:clipboard-manager|write_text", () => {
      if (refuse) throw "The clipboard is held by another program.";
      return null;
    });
    const opened = await open(browser, standIn, { history });
    const { page } = opened;
    await page.locator("#tab-history").click();
    const copy = page.locator('#history button[data-action="copy"]');
    await copy.click();
    expect((await message(page)).text).toBe("Copied to the clipboard.");
    await page.waitForTimeout(2000);
    expect(await page.locator("#message").isVisible()).toBe(true);
    await waitFor(() => page.locator("#message").isHidden(), 6000);

    refuse = true;
    await copy.click();
    expect((await message(page)).kind).toBe("error");
    await page.waitForTimeout(6500);
    expect(await page.locator("#message").isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    expect(await page.locator("#message").isHidden()).toBe(true);

    // Nor does one stay over another tab.
    await copy.click();
    await message(page);
    await page.locator("#tab-settings").click();
    expect(await page.locator("#message").isHidden()).toBe(true);
    await close(opened);
  });
});
