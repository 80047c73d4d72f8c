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

const stateIs = (page: Page, state: string) => waitFor(async () => (await page.locator("#state").textContent()) === state);

async function dictate(page: Page) {
  await startRecording(page);
  await page.keyboard.press("Enter");
}

// Every failure lands in the one message place with the back end's words
// as they came, markup and line breaks included.
describe("failures", () => {
  it("shows each transcription failure as the back end wrote it, and inserts nothing", async () => {
    const failures = [
      "Invalid or oversized WAV recording",
      "Choose an absolute whisper-cli path and an existing Whisper model in Settings",
      "Cannot start local speech engine: No such file or directory (os error 2)",
      "Transcription timed out. Try a shorter recording.",
      'task transcribe_audio panicked with message "<b>boom</b>\nsecond line"',
    ];
    let next = 0;
    const standIn = new StandIn().on("transcribe_audio", () => {
      throw failures[next++];
    });
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 } });
    const { page } = opened;
    for (const failure of failures) {
      await dictate(page);
      await stateIs(page, "Not transcribed");
      expect(await message(page)).toEqual({ kind: "error", title: "The transcription failed", text: failure });
    }
    expect(await page.locator("#message-text b").count()).toBe(0);
    expect(standIn.callsOf("insert_text_into_app")).toEqual([]);
    await close(opened);
  });

  it("shows each insertion failure, from a fresh dictation or from the history", async () => {
    const failures = [
      "Text copied to clipboard, but input permission is unavailable: the X server offers no XTEST extension",
      "simulating input failed: (not all input events were sent. they may have been blocked by UIPI)",
      "Could not copy text: The native clipboard is not accessible due to being held by another party.",
    ];
    let next = 0;
    const standIn = new StandIn()
      .on("transcribe_audio", () => "dictated")
      .on("insert_text_into_app", () => {
        throw failures[next++];
      });
    const history = [{ id: "h1", text: "from the history", at: 1_700_000_000_000 }];
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 }, history });
    const { page } = opened;
    await dictate(page);
    await stateIs(page, "Not inserted");
    expect(await message(page)).toEqual({ kind: "error", title: "The text could not be inserted", text: failures[0] });
    // The text stays, ready for another try.
    expect(await page.locator("#transcript").inputValue()).toBe("dictated");
    expect(await page.locator("#insert").isEnabled()).toBe(true);

    await page.locator("#insert").click();
    await waitFor(async () => (await message(page)).text === failures[1]);

    await page.locator("#tab-history").click();
    await page.locator('#history li:has-text("from the history") button[data-action="insert"]').click();
    await waitFor(async () => (await message(page)).text === failures[2]);
    expect(standIn.callsOf("insert_text_into_app").map((c) => c.args.text)).toEqual([
      "dictated",
      "dictated",
      "from the history",
    ]);
    await close(opened);
  });

  it("copies through the clipboard plugin and shows when the shell refuses", async () => {
    let refuse = false;
    const standIn = new StandIn().on("plugin:clipboard-manager|write_text", () => {
      if (refuse) throw "Command plugin:clipboard-manager|write_text not allowed by ACL";
      return null;
    });
    const history = [{ id: "h1", text: "copy me", at: 1_700_000_000_000 }];
    const opened = await open(browser, standIn, { history });
    const { page } = opened;
    await page.locator("#tab-history").click();
    const copy = page.locator('#history li button[data-action="copy"]');
    await copy.click();
    expect(await message(page)).toEqual({ kind: "info", title: "", text: "Copied to the clipboard." });
    refuse = true;
    await copy.click();
    await waitFor(async () => (await message(page)).kind === "error");
    expect(await message(page)).toEqual({
      kind: "error",
      title: "The text could not be copied",
      text: "Command plugin:clipboard-manager|write_text not allowed by ACL",
    });
    expect(standIn.callsOf("plugin:clipboard-manager|write_text").map((c) => c.args)).toEqual([
      { text: "copy me" },
      { text: "copy me" },
    ]);
    await close(opened);
  });

  it("shows a setup that cannot be read, and a page outside the app", async () => {
    const standIn = new StandIn().on("speech_setup", () => {
      throw "Permission denied (os error 13)";
    });
    const opened = await open(browser, standIn);
    expect(await message(opened.page)).toEqual({
      kind: "error",
      title: "The speech setup could not be read",
      text: "Permission denied (os error 13)",
    });
    await close(opened);

    const outside = await open(browser, new StandIn(), { bridge: "none" });
    expect((await message(outside.page)).text).toBe("This page runs outside Quenwix: the back end is not reachable.");
    await close(outside);
  });

  it("explains a microphone that is refused", async () => {
    const before = `navigator.mediaDevices.getUserMedia = () =>
      Promise.reject(new DOMException("Permission denied", "NotAllowedError"));`;
    const opened = await open(browser, new StandIn(), { before });
    const { page } = opened;
    await page.locator("#record").click();
    expect(await message(page)).toEqual({
      kind: "error",
      title: "The recording could not start",
      text: "Microphone access was denied. Allow Quenwix to use the microphone and try again.",
    });
    expect(await page.locator("#state").textContent()).toBe("Not recording");
    expect(await page.locator("#record").isEnabled()).toBe(true);
    await close(opened);
  });
});

describe("a sound system that does not answer", () => {
  it("gives up opening the microphone after a bounded wait, and the next try starts afresh", async () => {
    // As the web view behaves without a sound output device: resuming the
    // audio never settles.
    const before = `
      const resume = AudioContext.prototype.resume;
      window.__deaf = true;
      AudioContext.prototype.resume = function () {
        return window.__deaf ? new Promise(() => {}) : resume.call(this);
      };`;
    const opened = await open(browser, new StandIn(), { before });
    const { page } = opened;
    await waitFor(() => page.locator("#record").isEnabled());
    await page.locator("#record").click();
    expect(await page.locator("#state").textContent()).toBe("Opening the microphone…");
    await waitFor(async () => (await page.locator("#state").textContent()) === "Not recording", 9000);
    expect(await message(page)).toEqual({
      kind: "error",
      title: "The recording could not start",
      text: "The sound system did not answer within 5 seconds. Check that a sound output device is connected and working, then try again.",
    });
    expect(await page.locator("#record").isEnabled()).toBe(true);

    await page.evaluate(() => ((window as any).__deaf = false));
    await page.locator("#record").click();
    await waitFor(async () => (await page.locator("#state").textContent()) === "Listening…");
    await page.keyboard.press("Escape");
    await close(opened);
  });
});
