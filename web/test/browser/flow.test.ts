import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { close, FOUND_SETUP, launch, open, readWav, shortcut, StandIn, startRecording, waitFor } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

describe("dictation", () => {
  for (const bridge of ["raw", "plain"] as const) {
    it(`records, stops after the silence, transcribes and inserts (${bridge} payload)`, async () => {
      const standIn = new StandIn().on("transcribe_audio", () => "Hello from the stand-in.");
      const opened = await open(browser, standIn, { bridge, settings: { silenceSeconds: 1 } });
      const { page } = opened;
      await page.locator("#record").click();
      await waitFor(async () => (await page.locator("#state").textContent()) === "Listening…");
      await waitFor(async () => Number(await page.locator("#meter").getAttribute("aria-valuenow")) > 30);
      await waitFor(async () => (await page.locator("#state").textContent()) === "Inserted into the app you were in", 15_000);

      const [call] = standIn.callsOf("transcribe_audio");
      // The recording travels as bytes, whichever calls the shell offers.
      expect(call.binary).toEqual(["wav"]);
      expect(call.args.executable).toBe(FOUND_SETUP.engine);
      expect(call.args.model).toBe(FOUND_SETUP.model);
      const wav = readWav(call.args.wav);
      expect(wav).toMatchObject({ riff: "RIFF", wave: "WAVE", format: 1, channels: 1, rate: 16000, bits: 16 });
      expect(wav.dataBytes).toBe(wav.bytes - 44);
      // 0.6 s of quiet, 1.4 s of voice, then a second of silence to stop.
      expect(wav.seconds).toBeGreaterThan(2.5);
      expect(wav.seconds).toBeLessThan(5);
      expect(wav.peak).toBeGreaterThan(8000);

      // The marks the benchmarks time the page's share with.
      const marks = await page.evaluate(() =>
        ["quenwix:stop", "quenwix:transcribe-call"].map((name) => performance.getEntriesByName(name).length),
      );
      expect(marks).toEqual([1, 1]);

      expect(standIn.callsOf("insert_text_into_app").map((c) => c.args)).toEqual([
        { text: "Hello from the stand-in.", keepInClipboardHistory: false },
      ]);
      expect(await page.locator("#transcript").inputValue()).toBe("Hello from the stand-in.");
      await page.locator("#tab-history").click();
      await expect.poll(() => page.locator("#history li .text").allTextContents()).toEqual(["Hello from the stand-in."]);
      await close(opened);
    });
  }

  it("when asked to, starts as the window comes to the front, and Escape cancels without a transcription", async () => {
    const standIn = new StandIn().on("transcribe_audio", () => "never");
    const opened = await open(browser, standIn, { settings: { autoStart: true } });
    const { page } = opened;
    await waitFor(() => standIn.callsOf("speech_setup").length === 1);
    // From Settings, with the keyboard in one of its fields.
    await page.locator("#tab-settings").click();
    await page.locator("#silence").focus();
    await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
    await waitFor(async () => (await page.locator("#state").textContent()) === "Listening…");
    expect(await page.locator("#view-dictate").isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.locator("#state").textContent()) === "Cancelled");
    await page.waitForTimeout(2500);
    expect(standIn.callsOf("transcribe_audio")).toEqual([]);

    // A click into the window is not the shortcut: no recording.
    await page.evaluate(() => {
      window.dispatchEvent(new FocusEvent("focus"));
      window.dispatchEvent(new PointerEvent("pointerdown"));
    });
    await page.waitForTimeout(400);
    expect(await page.locator("#state").textContent()).toBe("Cancelled");
    await close(opened);
  });

  it("opens no microphone when the window comes to the front, by default or when turned off", async () => {
    const cases = [
      { name: "new user", settings: undefined },
      { name: "turned off", settings: { autoStart: false } },
      // Saved before the choice existed as such: the other settings alone.
      { name: "older settings", settings: { silenceSeconds: 2, soundCue: false } },
    ];
    for (const { name, settings } of cases) {
      const opened = await open(browser, new StandIn(), { settings });
      const { page, standIn } = opened;
      await waitFor(() => standIn.callsOf("speech_setup").length === 1);
      await page.locator("#tab-settings").click();
      expect(await page.locator("#auto-start").isChecked(), name).toBe(false);
      await page.evaluate(() => {
        window.dispatchEvent(new FocusEvent("focus"));
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await page.waitForTimeout(800);
      expect(await page.locator("#view-settings").isVisible(), name).toBe(true);
      expect(await page.locator("#state").textContent(), name).toBe("Ready");
      await close(opened);
    }
  });

  it("stops on Enter and, with automatic insertion off, inserts the edited text on request", async () => {
    const standIn = new StandIn().on("transcribe_audio", () => "helo world");
    const opened = await open(browser, standIn, { settings: { autoInsert: false, silenceSeconds: 0 } });
    const { page } = opened;
    await startRecording(page, 0.8);
    await page.keyboard.press("Enter");
    await waitFor(async () => (await page.locator("#state").textContent()) === "Ready to insert");
    expect(standIn.callsOf("insert_text_into_app")).toEqual([]);
    const seconds = readWav(standIn.callsOf("transcribe_audio")[0].args.wav).seconds;
    expect(seconds).toBeGreaterThan(0.5);
    expect(seconds).toBeLessThan(3);

    await page.locator("#transcript").fill("hello world\n");
    await page.locator("#insert").click();
    await waitFor(async () => (await page.locator("#state").textContent()) === "Inserted into the app you were in");
    expect(standIn.callsOf("insert_text_into_app").map((c) => c.args.text)).toEqual(["hello world\n"]);
    await page.locator("#tab-history").click();
    await expect.poll(() => page.locator("#history li .text").allTextContents()).toEqual(["hello world\n"]);
    await close(opened);
  });

  it("shows an empty transcript as nothing heard and inserts nothing", async () => {
    const standIn = new StandIn().on("transcribe_audio", () => " \n\t");
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 1 } });
    const { page } = opened;
    await page.locator("#record").click();
    await waitFor(async () => (await page.locator("#state").textContent()) === "Nothing was heard", 15_000);
    expect(standIn.callsOf("insert_text_into_app")).toEqual([]);
    expect(await page.locator("#insert").isDisabled()).toBe(true);
    await page.locator("#tab-history").click();
    expect(await page.locator("#history li").count()).toBe(0);
    await close(opened);
  });

  it("drops a transcript that arrives after Escape", async () => {
    let reply: (text: string) => void = () => {};
    const standIn = new StandIn().on("transcribe_audio", () => new Promise((done) => (reply = done)));
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 } });
    const { page } = opened;
    await startRecording(page);
    await page.keyboard.press("Enter");
    await waitFor(() => standIn.callsOf("transcribe_audio").length === 1);
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.locator("#state").textContent()) === "Transcription discarded");
    reply("too late");
    await page.waitForTimeout(300);
    expect(await page.locator("#transcript").inputValue()).toBe("");
    expect(standIn.callsOf("insert_text_into_app")).toEqual([]);
    await close(opened);
  });
  // The back end reports the shortcut's presses and releases; the page's own
  // controls are not touched.
  const shortcutCases = [
    { name: "a press starts, a second press stops", holdMs: 0, ending: "Stopped by pressing the shortcut again" },
    { name: "a held press records until its release", holdMs: 1800, ending: "Stopped on releasing the shortcut (hold to talk)" },
  ];
  for (const { name, holdMs, ending } of shortcutCases) {
    it(`the dictation shortcut drives a recording: ${name}`, async () => {
      const standIn = new StandIn().on("transcribe_audio", () => "Dictated by keyboard.");
      const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 } });
      const { page } = opened;
      await waitFor(() => standIn.callsOf("speech_setup").length === 1);
      await page.locator("#tab-history").click();
      await shortcut(page, "pressed");
      if (holdMs === 0) await shortcut(page, "released");
      // The press brings the window forward too: that focus starts nothing more.
      await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
      await waitFor(async () => (await page.locator("#state").textContent()) === "Listening…");
      expect(await page.locator("#tab-dictate").getAttribute("aria-selected")).toBe("true");
      if (holdMs > 0) {
        await page.waitForTimeout(holdMs);
        expect(await page.locator("#state").textContent()).toBe("Listening…");
        await shortcut(page, "released");
      } else {
        await waitFor(async () => Number(await page.locator("#elapsed").getAttribute("data-seconds")) >= 1.8);
        expect(await page.locator("#state").textContent()).toBe("Listening…");
        await shortcut(page, "pressed");
        await shortcut(page, "released");
      }
      await waitFor(async () => (await page.locator("#state").textContent()) === "Inserted into the app you were in");
      expect(await page.locator("#ended-by").textContent()).toBe(ending);
      expect(await page.locator("#ended-by").isVisible()).toBe(true);
      expect(standIn.callsOf("transcribe_audio").length).toBe(1);
      expect(standIn.callsOf("insert_text_into_app").map((c) => c.args.text)).toEqual(["Dictated by keyboard."]);

      // A press during the transcription is ignored.
      let reply: (text: string) => void = () => {};
      standIn.on("transcribe_audio", () => new Promise((done) => (reply = done)));
      await shortcut(page, "pressed");
      await shortcut(page, "released");
      await waitFor(async () => (await page.locator("#state").textContent()) === "Listening…");
      await page.waitForTimeout(1200);
      await shortcut(page, "pressed");
      await waitFor(() => standIn.callsOf("transcribe_audio").length === 2);
      await shortcut(page, "released");
      await shortcut(page, "pressed");
      await shortcut(page, "released");
      expect(await page.locator("#state").textContent()).toBe("Transcribing…");
      reply("");
      await waitFor(async () => (await page.locator("#state").textContent()) === "Nothing was heard");
      expect(standIn.callsOf("transcribe_audio").length).toBe(2);
      await close(opened);
    });
  }
});
