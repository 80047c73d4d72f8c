import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { close, FOUND_SETUP, launch, message, open, StandIn, waitFor } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

describe("model download", () => {
  it("shows that it works, for how long and how much to expect, then takes up the new model", async () => {
    let modelPresent = false;
    let finish: (path: string) => void = () => {};
    const standIn = new StandIn()
      .on("speech_setup", () => ({ ...FOUND_SETUP, model: modelPresent ? FOUND_SETUP.model : null }))
      .on("download_speech_model", () => new Promise((done) => (finish = done)));
    const opened = await open(browser, standIn);
    const { page } = opened;
    await page.locator("#tab-settings").click();
    // A back end without a catalogue offers its one default model.
    await waitFor(() => page.locator("#download").isVisible());
    expect(await page.locator("#models-box").isHidden()).toBe(true);
    await page.locator("#download").click();
    await waitFor(() => page.locator("#download").isDisabled());
    expect(await page.locator("#download").textContent()).toBe("Downloading…");
    expect(await page.locator("#download-busy").isVisible()).toBe(true);
    await waitFor(async () =>
      /^Downloading ggml-base\.bin: 0:02 elapsed, about 141 MB to fetch\.$/.test(
        (await page.locator("#download-status").textContent()) ?? "",
      ),
    );
    // A second press while one runs starts nothing.
    await page.locator("#download").click({ force: true });
    expect(standIn.callsOf("download_speech_model").length).toBe(1);

    modelPresent = true;
    finish(FOUND_SETUP.model);
    await waitFor(() => page.locator("#download-box").isHidden());
    expect(standIn.callsOf("speech_setup").length).toBe(2);
    expect(await page.locator("#setup-model").textContent()).toBe("Found");
    expect(await page.locator("#model-path").inputValue()).toBe(FOUND_SETUP.model);
    expect(await message(page)).toEqual({ kind: "info", title: "The model is ready", text: FOUND_SETUP.model });
    expect(await page.locator("#setup-notice").isVisible()).toBe(false);
    await close(opened);
  });

  it("shows the back end's failure and lets the user try again", async () => {
    const failure =
      "Download failed: https://models.example.org/whisper/ggml-base.bin: status code 404 (redirected from https://example.org/m)";
    const standIn = new StandIn()
      .on("speech_setup", () => ({ ...FOUND_SETUP, model: null }))
      .on("download_speech_model", () => {
        throw failure;
      });
    const opened = await open(browser, standIn);
    const { page } = opened;
    await page.locator("#tab-settings").click();
    await page.locator("#download").click();
    expect(await message(page)).toEqual({ kind: "error", title: "The model download failed", text: failure });
    expect(await page.locator("#download").isEnabled()).toBe(true);
    expect(await page.locator("#download").textContent()).toBe("Download model (141 MB)");
    expect(await page.locator("#download-status").textContent()).toBe("");
    await close(opened);
  });
});
