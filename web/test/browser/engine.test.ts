import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { close, FOUND_SETUP, launch, open, StandIn, startRecording, waitFor } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

// The back end's side of the warm engine: a model loaded by prepare_engine
// stays until engine_status is told to keep it for no time.
function warmBackEnd() {
  let loaded: string | null = null;
  const standIn = new StandIn()
    .on("prepare_engine", (args) => {
      if (args.keepReadySeconds !== 0) loaded = args.model as string;
      return null;
    })
    .on("engine_status", (args) => {
      if (args.keepReadySeconds === 0) loaded = null;
      return { loaded: loaded !== null, model: loaded };
    })
    .on("transcribe_audio", () => "ok");
  return { standIn, unload: () => (loaded = null) };
}

describe("the speech model kept ready", () => {
  it("loads the model as a recording starts, with the paths and the time it is kept", async () => {
    const cases = [
      { settings: {}, keep: 300 },
      { settings: { keepReadySeconds: null }, keep: null },
      { settings: { keepReadySeconds: 0 }, keep: 0 },
      { settings: { keepReadySeconds: 3600, model: "/srv/models/ggml-small.bin" }, keep: 3600 },
      { settings: { keepReadySeconds: 42 }, keep: 300 }, // not a choice: the default
    ];
    for (const c of cases) {
      const standIn = new StandIn().on("transcribe_audio", () => "ok");
      const opened = await open(browser, standIn, { settings: { silenceSeconds: 0, ...c.settings } });
      const { page } = opened;
      await waitFor(async () => standIn.callsOf("engine_status").length === 1);
      expect(standIn.callsOf("engine_status")[0].args).toEqual({ keepReadySeconds: c.keep });
      expect(standIn.callsOf("prepare_engine")).toEqual([]);

      await startRecording(page);
      expect(standIn.callsOf("prepare_engine").map((call) => call.args)).toEqual([
        {
          executable: FOUND_SETUP.engine,
          model: "model" in c.settings ? c.settings.model : FOUND_SETUP.model,
          keepReadySeconds: c.keep,
        },
      ]);
      // While the user still speaks.
      expect(standIn.callsOf("transcribe_audio")).toEqual([]);
      await page.keyboard.press("Enter");
      await waitFor(async () => (await page.locator("#state").textContent()) === "Inserted into the app you were in");
      await close(opened);
    }
  });

  it("a recording is not held up by a back end that cannot prepare", async () => {
    const standIn = new StandIn()
      .on("prepare_engine", () => new Promise(() => {})) // never answers
      .on("engine_status", () => Promise.reject("Command engine_status not found"))
      .on("transcribe_audio", () => "words");
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 } });
    const { page } = opened;
    await startRecording(page);
    await page.keyboard.press("Enter");
    await waitFor(async () => (await page.locator("#state").textContent()) === "Inserted into the app you were in");
    expect(await page.locator("#transcript").inputValue()).toBe("words");
    expect(await page.locator("#message").isVisible()).toBe(false);
    await page.locator("#tab-settings").click();
    expect(await page.locator("#engine-status").isVisible()).toBe(false);
    await close(opened);
  });

  it("offers the choices in Settings, remembers one, and shows whether the model is loaded", async () => {
    const { standIn, unload } = warmBackEnd();
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 } });
    const { page } = opened;
    await page.locator("#tab-settings").click();
    const choices = await page
      .locator("#keep-ready option")
      .evaluateAll((all) => all.map((o) => o.textContent));
    expect(choices).toEqual(["1 minute", "5 minutes", "15 minutes", "1 hour", "Always", "Never"]);
    expect(await page.locator("#keep-ready option:checked").textContent()).toBe("5 minutes");
    const status = () => page.locator("#engine-status").textContent();
    await waitFor(async () => (await status()) === "The speech model is not loaded: the next dictation loads it.");

    await startRecording(page);
    await page.keyboard.press("Enter");
    await waitFor(async () => (await page.locator("#state").textContent()) === "Inserted into the app you were in");
    await page.locator("#tab-settings").click();
    await waitFor(async () => (await status()) === "The speech model is loaded: ggml-base.bin.");

    // Unloaded by the back end after its idle time: the line follows while shown.
    unload();
    await waitFor(async () => (await status()) === "The speech model is not loaded: the next dictation loads it.", 5000);

    // Each choice reaches the back end at once, and is there after a reload.
    const sent = (label: string, seconds: number | null) => ({ label, seconds });
    for (const { label, seconds } of [sent("Always", null), sent("1 minute", 60), sent("Never", 0)]) {
      await page.locator("#keep-ready").selectOption({ label });
      await waitFor(async () => standIn.callsOf("engine_status").at(-1)!.args.keepReadySeconds === seconds);
    }
    await page.reload();
    await waitFor(async () => standIn.callsOf("engine_status").at(-1)!.args.keepReadySeconds === 0);
    await page.locator("#tab-settings").click();
    expect(await page.locator("#keep-ready option:checked").textContent()).toBe("Never");
    await close(opened);
  });

  it("choosing Never unloads a loaded model at once", async () => {
    const { standIn } = warmBackEnd();
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0, keepReadySeconds: null } });
    const { page } = opened;
    await startRecording(page);
    await page.keyboard.press("Enter");
    await waitFor(async () => (await page.locator("#state").textContent()) === "Inserted into the app you were in");
    await page.locator("#tab-settings").click();
    const status = () => page.locator("#engine-status").textContent();
    await waitFor(async () => (await status()) === "The speech model is loaded: ggml-base.bin.");
    await page.locator("#keep-ready").selectOption({ label: "Never" });
    await waitFor(async () => (await status()) === "The speech model is not loaded: the next dictation loads it.");
    await close(opened);
  });
});
