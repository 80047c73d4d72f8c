import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CATALOGUE, close, FOUND_SETUP, launch, message, open, StandIn, startRecording, waitFor } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const CHECKSUM =
  "Download failed: the downloaded file is not the expected model (checksum mismatch). Please retry.";
const CANCELLED = "Download failed: cancelled.";
const MIB = 1024 * 1024;

// A back end with the catalogue: downloads wait for the test to end them,
// and what is downloaded or removed shows in the next speech_setup.
class CatalogueBackEnd {
  readonly standIn: StandIn;
  models = CATALOGUE.map((model) => ({ ...model }));
  private pending = new Map<string, { done: (path: string) => void; fail: (text: string) => void }>();

  constructor() {
    this.standIn = new StandIn()
      .on("speech_setup", () => ({ ...FOUND_SETUP, models: this.models.map((m) => ({ ...m })) }))
      .on(
        "download_speech_model",
        ({ model }) =>
          new Promise((done, fail) => this.pending.set(model as string, { done, fail })),
      )
      .on("cancel_model_download", ({ model }) => {
        this.fail(model as string, CANCELLED);
        return null;
      })
      .on("remove_speech_model", ({ model }) => {
        this.set(model as string, false);
        return null;
      })
      .on("transcribe_audio", () => "ok");
  }

  private set(key: string, present: boolean): string {
    const model = this.models.find((m) => m.key === key)!;
    model.present = present;
    model.path = present ? `${FOUND_SETUP.directory}/${model.file}` : null;
    return `${FOUND_SETUP.directory}/${model.file}`;
  }

  present(key: string) {
    this.set(key, true);
  }

  finish(key: string) {
    const path = this.set(key, true);
    this.pending.get(key)!.done(path);
    this.pending.delete(key);
  }

  fail(key: string, text: string) {
    this.pending.get(key)?.fail(text);
    this.pending.delete(key);
  }
}

const row = (page: Page, key: string) => page.locator(`#models li[data-key="${key}"]`);
const action = (page: Page, key: string, name: string) => row(page, key).locator(`button[data-action="${name}"]`);

async function progressEvent(page: Page, file: string, received: number, total: number, state = "downloading") {
  await page.evaluate(
    (payload) => (window as any).__event("model-download", payload),
    { file, received, total, state },
  );
}

// What each row shows: its size, its mark and the buttons it offers.
async function rows(page: Page) {
  return page.locator("#models li").evaluateAll((items) =>
    items.map((item) => ({
      key: (item as HTMLElement).dataset.key,
      size: item.querySelector(".model-size")!.textContent,
      mark: item.querySelector(".model-mark")!.textContent,
      buttons: [...item.querySelectorAll("button")]
        .filter((b) => (b as HTMLElement).offsetParent !== null)
        .map((b) => b.textContent),
    })),
  );
}

async function openSettings(backEnd: CatalogueBackEnd, options = {}) {
  const opened = await open(browser, backEnd.standIn, options);
  await opened.page.locator("#tab-settings").click();
  await waitFor(() => opened.page.locator("#models li").count());
  return opened;
}

describe("model catalogue", () => {
  it("lists every model with its size, what is downloaded and what dictation uses, and uses the one chosen", async () => {
    const backEnd = new CatalogueBackEnd();
    backEnd.present("small");
    // Left by a download broken off before this page was opened.
    backEnd.models.find((m) => m.key === "tiny")!.partial_bytes = 30 * MIB;
    const opened = await openSettings(backEnd, { settings: { silenceSeconds: 0 } });
    const { page } = opened;
    expect(await page.locator("#download-box").isHidden()).toBe(true);
    expect(await rows(page)).toEqual([
      { key: "tiny", size: "74 MB", mark: "", buttons: ["Resume download"] },
      { key: "tiny.en", size: "74 MB", mark: "", buttons: ["Download"] },
      { key: "base", size: "141 MB", mark: "In use", buttons: [] },
      { key: "base.en", size: "141 MB", mark: "", buttons: ["Download"] },
      { key: "base-q8_0", size: "78 MB", mark: "", buttons: ["Download"] },
      { key: "small", size: "465 MB", mark: "Downloaded", buttons: ["Use", "Remove"] },
      { key: "large-v3-turbo-q5_0", size: "547 MB", mark: "", buttons: ["Download"] },
    ]);
    expect(await row(page, "small").locator(".model-description").textContent()).toBe("More accurate, slower");
    // Every button says which model it acts on.
    const labels = await page.locator("#models button").evaluateAll((all) =>
      all.map((b) => [(b.closest("li") as HTMLElement).dataset.key, b.getAttribute("aria-label")]),
    );
    for (const [key, label] of labels) expect(label).toContain(key);

    // Chosen from the keyboard, and kept after a reload.
    await action(page, "small", "use").focus();
    await page.keyboard.press("Enter");
    expect(await row(page, "small").locator(".model-mark").textContent()).toBe("In use");
    expect(await row(page, "base").locator(".model-mark").textContent()).toBe("Downloaded");
    expect(await page.locator("#model-path").inputValue()).toBe(`${FOUND_SETUP.directory}/ggml-small.bin`);
    await page.reload();
    await startRecording(page);
    await page.keyboard.press("Enter");
    await waitFor(() => backEnd.standIn.callsOf("transcribe_audio").length === 1);
    expect(backEnd.standIn.callsOf("transcribe_audio")[0].args.model).toBe(`${FOUND_SETUP.directory}/ggml-small.bin`);

    // The model the setup finds is followed again once chosen back.
    await page.locator("#tab-settings").click();
    await action(page, "base", "use").click();
    expect(await row(page, "base").locator(".model-mark").textContent()).toBe("In use");
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("quenwix.settings")!).model);
    expect(saved).toBeNull();
    await close(opened);
  });

  it("downloads a model showing what has arrived, how fast and for how long, verifies it, then uses it", async () => {
    const backEnd = new CatalogueBackEnd();
    const opened = await openSettings(backEnd);
    const { page } = opened;
    const total = CATALOGUE.find((m) => m.key === "small")!.bytes;
    await action(page, "small", "download").click();
    expect(backEnd.standIn.callsOf("download_speech_model").map((c) => c.args)).toEqual([{ model: "small" }]);
    // The focus moves to Cancel, and no second download can start.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-action"))).toBe("cancel");
    expect(await action(page, "tiny", "download").isDisabled()).toBe(true);
    await action(page, "tiny", "download").click({ force: true });
    expect(backEnd.standIn.callsOf("download_speech_model").length).toBe(1);

    const bar = row(page, "small").locator('[role="progressbar"]');
    const figures = row(page, "small").locator(".model-figures");
    await progressEvent(page, "ggml-small.bin", 0, total);
    await progressEvent(page, "ggml-small.bin", 93 * MIB, total);
    await waitFor(async () => (await bar.getAttribute("aria-valuenow")) === "20");
    expect(await bar.getAttribute("aria-valuetext")).toBe("20%, 93.0 of 465 MB");
    expect(await figures.textContent()).toBe("93.0 of 465 MB");
    expect(await row(page, "small").locator(".model-phase").textContent()).toBe("Downloading…");
    // Another file's progress is not this one's.
    await progressEvent(page, "ggml-tiny.bin", 70 * MIB, total);
    expect(await bar.getAttribute("aria-valuenow")).toBe("20");

    // The rate shows once reports span a second; this one names the file with its folder.
    await page.waitForTimeout(1100);
    await progressEvent(page, `${FOUND_SETUP.directory}/ggml-small.bin`, 186 * MIB, total);
    const withRate = /^186\.0 of 465 MB · \d+\.\d MB\/s · about \d+ (s|min) left$/;
    await waitFor(async () => withRate.test((await figures.textContent()) ?? ""));
    expect(await bar.getAttribute("aria-valuenow")).toBe("40");

    await progressEvent(page, "ggml-small.bin", total, total, "verifying");
    await waitFor(async () => (await row(page, "small").locator(".model-phase").textContent()) === "Verifying…");
    expect(await bar.getAttribute("aria-valuenow")).toBe("100");

    await action(page, "small", "cancel").focus();
    backEnd.finish("small");
    const path = `${FOUND_SETUP.directory}/ggml-small.bin`;
    await waitFor(async () => (await row(page, "small").locator(".model-mark").textContent()) === "In use");
    expect(await row(page, "small").locator(".model-progress").isHidden()).toBe(true);
    // With Cancel gone and nothing left to do with the model, its row keeps the focus.
    expect(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.key)).toBe("small");
    expect(backEnd.standIn.callsOf("speech_setup").length).toBe(2);
    expect(await page.locator("#model-path").inputValue()).toBe(path);
    expect(await message(page)).toEqual({
      kind: "info",
      title: "The model is ready",
      text: `small is now used for dictation: ${path}`,
    });
    expect(await action(page, "tiny", "download").isEnabled()).toBe(true);
    await close(opened);
  });

  it("cancels a download calmly and resumes it, and shows why a download failed", async () => {
    const backEnd = new CatalogueBackEnd();
    const opened = await openSettings(backEnd);
    const { page } = opened;
    await action(page, "tiny", "download").click();
    await progressEvent(page, "ggml-tiny.bin", 30 * MIB, 77_691_713);
    await waitFor(async () => (await row(page, "tiny").locator(".model-figures").textContent()) === "30.0 of 74 MB");
    await page.keyboard.press("Enter");
    expect(backEnd.standIn.callsOf("cancel_model_download").map((c) => c.args)).toEqual([{ model: "tiny" }]);
    expect(await message(page)).toEqual({
      kind: "info",
      title: "Download cancelled",
      text: "The 30.0 MB of ggml-tiny.bin fetched so far are kept: Resume download carries on from there.",
    });
    expect(await page.locator("#message").getAttribute("class")).not.toContain("error");
    expect(await row(page, "tiny").locator(".model-progress").isHidden()).toBe(true);
    expect(await action(page, "tiny", "download").textContent()).toBe("Resume download");

    await action(page, "tiny", "download").click();
    expect(backEnd.standIn.callsOf("download_speech_model").map((c) => c.args)).toEqual([
      { model: "tiny" },
      { model: "tiny" },
    ]);
    backEnd.fail("tiny", CHECKSUM);
    expect(await message(page)).toEqual({ kind: "error", title: "The model download failed", text: CHECKSUM });
    expect(await action(page, "tiny", "download").isEnabled()).toBe(true);
    expect(await action(page, "tiny", "download").textContent()).toBe("Download");
    expect(await row(page, "tiny").locator(".model-mark").textContent()).toBe("");

    // Cancelled before anything was reported.
    await action(page, "base.en", "download").click();
    await action(page, "base.en", "cancel").click();
    expect(await message(page)).toEqual({
      kind: "info",
      title: "Download cancelled",
      text: "What was fetched of ggml-base.en.bin is kept: Resume download carries on from there.",
    });
    await close(opened);
  });

  it("removes a downloaded model once the user confirms, and never the one in use", async () => {
    const backEnd = new CatalogueBackEnd();
    backEnd.present("small");
    const opened = await openSettings(backEnd);
    const { page } = opened;
    expect(await action(page, "base", "remove").isHidden()).toBe(true);

    await action(page, "small", "remove").click();
    expect(await row(page, "small").locator(".model-confirm p").textContent()).toBe(
      "Remove ggml-small.bin (465 MB) from the model folder?",
    );
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-action"))).toBe("keep");
    await page.keyboard.press("Enter");
    expect(await row(page, "small").locator(".model-confirm").isHidden()).toBe(true);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-action"))).toBe("remove");
    expect(backEnd.standIn.callsOf("remove_speech_model")).toEqual([]);

    await page.keyboard.press("Enter");
    await action(page, "small", "confirm-remove").click();
    await waitFor(async () => (await row(page, "small").locator(".model-mark").textContent()) === "");
    expect(backEnd.standIn.callsOf("remove_speech_model").map((c) => c.args)).toEqual([{ model: "small" }]);
    expect(backEnd.standIn.callsOf("speech_setup").length).toBe(2);
    expect(await message(page)).toEqual({
      kind: "info",
      title: "",
      text: "ggml-small.bin was removed from the model folder.",
    });
    expect(await action(page, "small", "download").isVisible()).toBe(true);

    // A refusal is shown as the back end words it.
    backEnd.present("small");
    backEnd.standIn.on("remove_speech_model", () => {
      throw "The model could not be removed: permission denied.";
    });
    await page.locator("#refresh-setup").click();
    await waitFor(() => action(page, "small", "remove").isVisible());
    await action(page, "small", "remove").click();
    await action(page, "small", "confirm-remove").click();
    expect(await message(page)).toEqual({
      kind: "error",
      title: "The model could not be removed",
      text: "The model could not be removed: permission denied.",
    });
    expect(await row(page, "small").locator(".model-mark").textContent()).toBe("Downloaded");
    await close(opened);
  });

  it("fits the smallest window while a download runs and a removal is asked", async () => {
    const backEnd = new CatalogueBackEnd();
    backEnd.present("small");
    const opened = await openSettings(backEnd, { viewport: { width: 520, height: 480 } });
    const { page } = opened;
    await action(page, "large-v3-turbo-q5_0", "download").click();
    await progressEvent(page, "ggml-large-v3-turbo-q5_0.bin", 12 * MIB, 574_041_195);
    await action(page, "small", "remove").click();
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(520);
    const inside = await page.locator("#models li").evaluateAll((items) =>
      items.every((item) => item.scrollWidth <= item.clientWidth),
    );
    expect(inside).toBe(true);
    await close(opened);
  });
});
