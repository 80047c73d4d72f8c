import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { writeSpeechLikeWav } from "./fixtures";
import { close, launch, message, open, StandIn, startRecording, waitFor } from "./harness";

let browser: Browser;
const scratch = mkdtempSync(join(tmpdir(), "quenwix-language-"));
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

const text = (page: Page, selector: string) => page.locator(selector).textContent();
const state = (page: Page) => text(page, "#state");

async function dictate(page: Page, until: string) {
  await startRecording(page);
  await page.keyboard.press("Enter");
  await waitFor(async () => (await state(page)) === until);
}

describe("language, translation and vocabulary", () => {
  for (const bridge of ["raw", "plain"] as const) {
    it(`are sent with every transcription and remembered (${bridge} payload)`, async () => {
      const standIn = new StandIn().on("transcribe_audio", () => "Hallo.");
      const opened = await open(browser, standIn, { bridge, settings: { silenceSeconds: 0 } });
      const { page } = opened;
      await dictate(page, "Inserted into the app you were in");
      const options = (index: number) => {
        const { language, translate, prompt } = standIn.callsOf("transcribe_audio")[index].args;
        return { language, translate, prompt };
      };
      expect(options(0)).toEqual({ language: "auto", translate: false, prompt: null });

      await page.locator("#tab-settings").click();
      const names = await page.locator("#language option").allTextContents();
      expect(names.slice(0, 4)).toEqual(["Automatic", "Afrikaans", "Albanian", "Amharic"]);
      expect(names).toHaveLength(101);
      await page.locator("#language").selectOption({ label: "German" });
      await page.locator("#translate").check();
      await page.locator("#vocabulary").fill("Quenwix\nAna O'Neill, \"Köln\"\n\n");
      expect(await text(page, "#vocabulary-count")).toBe("28 of 1000 characters");

      await page.reload();
      await page.locator("#tab-settings").click();
      expect(await page.locator("#language").inputValue()).toBe("de");
      expect(await page.locator("#translate").isChecked()).toBe(true);
      expect(await page.locator("#vocabulary").inputValue()).toBe("Quenwix\nAna O'Neill, \"Köln\"\n\n");
      await dictate(page, "Inserted into the app you were in");
      expect(options(1)).toEqual({ language: "de", translate: true, prompt: "Quenwix, Ana O'Neill, \"Köln\"" });
      await close(opened);
    });
  }

  it("shows the vocabulary's limit and passes the back end's refusal on", async () => {
    const standIn = new StandIn().on("transcribe_audio", ({ prompt }) => {
      if (typeof prompt === "string" && [...prompt].length > 1000)
        throw "The vocabulary is longer than 1000 characters.";
      return "fine";
    });
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 } });
    const { page } = opened;
    await page.locator("#tab-settings").click();
    const border = () => page.locator("#vocabulary").evaluate((field) => getComputedStyle(field).borderTopColor);
    await page.locator("#vocabulary").fill("é".repeat(1000));
    expect(await text(page, "#vocabulary-count")).toBe("1000 of 1000 characters");
    expect(await page.locator("#vocabulary").getAttribute("aria-invalid")).toBe("false");
    const fine = await border();
    await page.locator("#vocabulary").fill("é".repeat(999) + "\n😀😀");
    // The field itself is marked, and says why to a screen reader too.
    expect(await text(page, "#vocabulary-count")).toBe(
      "1003 of 1000 characters: too long, the engine takes 1000 at most. Shorten the vocabulary.",
    );
    expect(await page.locator("#vocabulary").getAttribute("aria-invalid")).toBe("true");
    expect(await page.locator("#vocabulary").getAttribute("aria-describedby")).toBe("vocabulary-count");
    expect(await border()).not.toBe(fine);

    await dictate(page, "Not transcribed");
    expect(await message(page)).toEqual({
      kind: "error",
      title: "The transcription failed",
      text: "The vocabulary is longer than 1000 characters.",
    });
    await close(opened);
  });
});

describe("no invented text", () => {
  it("does not send a recording in which nothing was said", async () => {
    const quiet = join(scratch, "quiet.wav");
    writeSpeechLikeWav(quiet, 10, 0, 0);
    const silentBrowser = await launch({ speechWav: quiet });
    try {
      const standIn = new StandIn().on("transcribe_audio", () => "Thank you.");
      const opened = await open(silentBrowser, standIn, { settings: { silenceSeconds: 1 } });
      const { page } = opened;
      await startRecording(page, 2);
      await page.keyboard.press("Enter");
      await waitFor(async () => (await state(page)) === "Nothing was heard");
      await page.waitForTimeout(300);
      expect(standIn.callsOf("transcribe_audio")).toEqual([]);
      expect(standIn.callsOf("insert_text_into_app")).toEqual([]);
      expect(await page.locator("#transcript").inputValue()).toBe("");
      await close(opened);
    } finally {
      await silentBrowser.close();
    }
  });

  it("inserts nothing when the transcript is only the engine's markers", async () => {
    const replies = ["[BLANK_AUDIO]", "[ Silence ]\n(music)", " (upbeat music) [Applause] ."];
    const standIn = new StandIn().on("transcribe_audio", () => replies.shift());
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 } });
    const { page } = opened;
    for (let i = 0; i < 3; i++) {
      await dictate(page, "Nothing was heard");
      await page.locator("#record").focus();
    }
    expect(standIn.callsOf("transcribe_audio")).toHaveLength(3);
    expect(standIn.callsOf("insert_text_into_app")).toEqual([]);
    expect(await page.locator("#transcript").inputValue()).toBe("");
    expect(await page.locator("#insert").isDisabled()).toBe(true);
    await page.locator("#tab-history").click();
    expect(await page.locator("#history li").count()).toBe(0);
    await close(opened);
  });
});

describe("replacements", () => {
  it("are applied to what is shown and inserted, and travel as a JSON file", async () => {
    const standIn = new StandIn().on("transcribe_audio", () => "Deploy quen wicks on K8S, renew the K8s-cluster.");
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 } });
    const { page } = opened;
    await page.locator("#tab-settings").click();
    expect(await page.locator("#replacements-empty").isVisible()).toBe(true);
    const pairs = [
      ["quen wicks", "Quenwix"],
      ["k8s", "Kubernetes"],
      ["new", "NEW"],
    ];
    for (const [from, to] of pairs) {
      await page.locator("#add-replacement").click();
      await page.locator("#replacements tr:last-child input[data-field='from']").fill(from);
      await page.locator("#replacements tr:last-child input[data-field='to']").fill(to);
    }
    await dictate(page, "Inserted into the app you were in");
    const expected = "Deploy Quenwix on Kubernetes, renew the Kubernetes-cluster.";
    expect(standIn.callsOf("insert_text_into_app").map((c) => c.args.text)).toEqual([expected]);
    expect(await page.locator("#transcript").inputValue()).toBe(expected);

    // Exported, the list comes back whole.
    await page.locator("#tab-settings").click();
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.locator("#export-replacements").click(),
    ]);
    expect(download.suggestedFilename()).toBe("quenwix-replacements.json");
    const exported = join(scratch, "exported.json");
    await download.saveAs(exported);
    const file = JSON.parse(readFileSync(exported, "utf8"));
    expect(file.replacements).toEqual(pairs.map(([from, to]) => ({ from, to })));

    // Removing one, then importing the file, restores it without doubling the others.
    await page.locator("#replacements tr:nth-child(2) button").click();
    expect(await page.locator("#replacements tr").count()).toBe(2);
    await page.locator("#replacements-file").setInputFiles(exported);
    expect(await message(page)).toEqual({ kind: "info", title: "", text: "Imported 3 replacements." });
    const rows = await page.locator("#replacements tr").evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll("input")].map((input) => input.value)),
    );
    expect(rows).toEqual(pairs);

    // A wrong file changes nothing.
    const wrong = join(scratch, "wrong.json");
    writeFileSync(wrong, '[{"from":"a","to":"b"},{"from":"c"}]');
    await page.locator("#replacements-file").setInputFiles(wrong);
    expect(await message(page)).toEqual({
      kind: "error",
      title: "The replacements could not be imported",
      text: 'Replacement 2 needs a "from" and a "to" text.',
    });
    expect(await page.locator("#replacements tr").count()).toBe(3);

    // Remembered across a reload.
    await page.reload();
    await page.locator("#tab-settings").click();
    expect(await page.locator("#replacements tr").count()).toBe(3);
    await close(opened);
  });
});
