import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CATALOGUE, close, FOUND_SETUP, launch, message, open, StandIn, waitFor } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const MIB = 1024 * 1024;
const text = (page: Page, selector: string) => page.locator(selector).textContent();
const focused = (page: Page) => page.evaluate(() => document.activeElement?.id ?? "");

// A fresh installation: the engine that comes with Quenwix is found, no model
// yet. Downloads wait for the test to end them.
function freshInstall(catalogue: boolean) {
  let present = false;
  let finish: (path: string) => void = () => {};
  let fail: (text: string) => void = () => {};
  const standIn = new StandIn()
    .on("speech_setup", () => {
      const models = CATALOGUE.map((m) => ({ ...m, present: present && m.key === "base", path: present && m.key === "base" ? FOUND_SETUP.model : null }));
      return { ...FOUND_SETUP, model: present ? FOUND_SETUP.model : null, ...(catalogue ? { models } : {}) };
    })
    .on("download_speech_model", () => new Promise((done, failed) => ((finish = done), (fail = failed))))
    .on("transcribe_audio", () => "First words.");
  return {
    standIn,
    finish: () => {
      present = true;
      finish(FOUND_SETUP.model);
    },
    fail: (text: string) => fail(text),
  };
}

describe("first run", () => {
  it("leads from the first start to the first dictation on the Dictate tab alone, from the keyboard", async () => {
    const install = freshInstall(true);
    const opened = await open(browser, install.standIn, { settings: { silenceSeconds: 0 } });
    const { page, standIn } = opened;
    await waitFor(() => page.locator("#setup-notice").isVisible());
    expect(await text(page, "#setup-notice-text")).toBe(
      "Dictation needs a speech model: download it once (141 MB) and it stays on this computer.",
    );
    expect(await text(page, "#state")).toBe("Not set up");
    expect(await page.locator("#record").isDisabled()).toBe(true);
    expect(await page.locator("#how-to").isVisible()).toBe(true);
    expect(await text(page, "#how-to")).toBe("Press Ctrl+Shift+Space in any app, speak, press again: the text is typed there");

    await page.locator("#setup-download").focus();
    expect(await text(page, "#setup-download")).toBe("Download the speech model (141 MB)");
    await page.keyboard.press("Enter");
    expect(standIn.callsOf("download_speech_model").map((c) => c.args)).toEqual([{ model: "base" }]);
    // The progress shows where the download was asked for, and the focus stays.
    const total = CATALOGUE.find((m) => m.key === "base")!.bytes;
    await page.evaluate(
      (payload) => (window as any).__event("model-download", payload),
      { file: "ggml-base.bin", received: 47 * MIB, total, state: "downloading" },
    );
    await waitFor(async () => (await page.locator("#setup-progress").getAttribute("aria-valuenow")) === "33");
    expect(await text(page, "#setup-progress-text")).toBe("ggml-base.bin: 47.0 of 141 MB");
    expect(await page.locator("#setup-progress").isVisible()).toBe(true);
    expect(await focused(page)).toBe("setup-download");
    await page.keyboard.press("Enter");
    expect(standIn.callsOf("download_speech_model").length).toBe(1);

    install.finish();
    await waitFor(() => page.locator("#setup-notice").isHidden());
    expect(await text(page, "#state")).toBe("Ready");
    expect(await message(page)).toEqual({
      kind: "info",
      title: "The model is ready",
      text: `base is now used for dictation: ${FOUND_SETUP.model}`,
    });
    // Straight on to the first dictation.
    expect(await focused(page)).toBe("record");
    await page.keyboard.press("Enter");
    await waitFor(async () => Number(await page.locator("#elapsed").getAttribute("data-seconds")) >= 1);
    await page.keyboard.press("Enter");
    await waitFor(async () => (await text(page, "#state")) === "Inserted into the app you were in");
    expect(standIn.callsOf("transcribe_audio")[0].args).toMatchObject({ executable: FOUND_SETUP.engine, model: FOUND_SETUP.model });
    expect(standIn.callsOf("insert_text_into_app").map((c) => c.args.text)).toEqual(["First words."]);
    await close(opened);
  });

  it("shows a download without a catalogue by its time, and a failure beside the notice with the focus kept", async () => {
    const install = freshInstall(false);
    const opened = await open(browser, install.standIn);
    const { page } = opened;
    await waitFor(() => page.locator("#setup-download").isVisible());
    await page.locator("#setup-download").click();
    await waitFor(async () => /^ggml-base\.bin: 0:01 elapsed, about 141 MB to fetch\.$/.test((await text(page, "#setup-progress-text")) ?? ""));
    expect(await page.locator("#setup-progress").getAttribute("aria-valuenow")).toBeNull();
    // Settings has nothing running of its own to show.
    expect(await page.locator("#download-box").isHidden()).toBe(true);

    install.fail("Download failed: could not resolve models.example.org");
    expect(await message(page)).toEqual({
      kind: "error",
      title: "The model download failed",
      text: "Download failed: could not resolve models.example.org",
    });
    const [notice, box] = await page.evaluate(() =>
      ["#setup-notice", "#message"].map((s) => document.querySelector(s)!.getBoundingClientRect().toJSON()),
    );
    expect(box.top - notice.bottom).toBeGreaterThanOrEqual(0);
    expect(box.top - notice.bottom).toBeLessThan(16);
    expect(await page.locator("#setup-progress-box").isHidden()).toBe(true);
    expect(await text(page, "#setup-download")).toBe("Download the speech model (141 MB)");
    expect(await focused(page)).toBe("setup-download");
    await close(opened);
  });

  it("says what to do about a missing engine in the words of each system", async () => {
    const gone = "The speech engine that comes with Quenwix is missing";
    const cases = [
      { display: "windows", says: `${gone} from its speech folder. Reinstall Quenwix to put it back` },
      { display: "x11", says: `${gone}. Reinstall the Quenwix package to put it back` },
      { display: "wayland", says: `${gone}. Reinstall the Quenwix package to put it back` },
      { display: null, says: `${gone}. Reinstall Quenwix to put it back` },
    ];
    for (const { display, says } of cases) {
      const standIn = new StandIn()
        .on("speech_setup", () => ({ ...FOUND_SETUP, engine: null }))
        .on("desktop_setup", () =>
          display ? { display, desktop: "", shortcut_program: "", clipboard_restored: true } : Promise.reject("unknown"),
        );
      const opened = await open(browser, standIn);
      const { page } = opened;
      await waitFor(() => standIn.callsOf("desktop_setup").length === 1);
      await waitFor(async () => (await text(page, "#setup-notice-text"))?.startsWith(says));
      expect(await text(page, "#setup-notice-text"), String(display)).toBe(
        `${says}, or choose a whisper-cli of your own in Settings.`,
      );
      // The model is there: nothing to download.
      expect(await page.locator("#setup-download").isHidden()).toBe(true);
      expect(await text(page, "#state")).toBe("Not set up");
      await page.locator("#open-settings").click();
      expect(await text(page, "#setup-engine")).toBe(`Not found. ${says}, or choose a whisper-cli of your own below.`);
      await close(opened);
    }
  });
});
