import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { close, FOUND_SETUP, launch, message, open, StandIn, startRecording, waitFor } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const text = (page: Page, selector: string) => page.locator(selector).textContent();

async function dictateBriefly(page: Page) {
  await startRecording(page);
  await page.keyboard.press("Enter");
  await waitFor(async () => (await text(page, "#state")) === "Inserted into the app you were in");
}

describe("settings", () => {
  it("tells, on a Wayland desktop, how to bind the shortcut and that the clipboard stays", async () => {
    const wayland = { display: "wayland", desktop: "GNOME", shortcut_program: "/usr/bin/quenwix-shortcut" };
    const cases = [
      { standIn: new StandIn(), box: false, clipboard: false },
      { standIn: new StandIn().on("desktop_setup", () => ({ ...wayland, clipboard_restored: false })), box: true, clipboard: true },
      { standIn: new StandIn().on("desktop_setup", () => ({ ...wayland, clipboard_restored: true })), box: true, clipboard: false },
      { standIn: new StandIn().on("desktop_setup", () => Promise.reject("unknown")), box: false, clipboard: false },
    ];
    for (const c of cases) {
      const opened = await open(browser, c.standIn);
      const { page } = opened;
      await page.locator("#tab-settings").click();
      await waitFor(async () => c.standIn.callsOf("desktop_setup").length === 1);
      await waitFor(async () => (await page.locator("#desktop-box").isVisible()) === c.box);
      if (c.box) expect(await text(page, "#desktop-lines")).toBe("/usr/bin/quenwix-shortcut");
      expect(await page.locator("#desktop-clipboard").isVisible()).toBe(c.clipboard);
      expect(opened.problems).toEqual([]);
      await close(opened);
    }
  });

  it("shows what the setup found, and what to do when nothing was found", async () => {
    const standIn = new StandIn().on("speech_setup", () => ({ ...FOUND_SETUP, engine: null, model: null }));
    const opened = await open(browser, standIn);
    const { page } = opened;
    await waitFor(() => page.locator("#setup-notice").isVisible());
    await waitFor(() => standIn.callsOf("desktop_setup").length === 1);
    expect(await text(page, "#setup-notice-text")).toBe(
      "The speech engine that comes with Quenwix is missing. Reinstall the Quenwix package to put it back, " +
        "or choose a whisper-cli of your own in Settings. " +
        "Dictation needs a speech model: download it once (141 MB) and it stays on this computer.",
    );
    expect(await text(page, "#state")).toBe("Not set up");
    expect(await page.locator("#record").isDisabled()).toBe(true);
    // Nothing was found to go back to.
    expect(await page.locator("#reset-paths").isHidden()).toBe(true);

    await page.locator("#open-settings").click();
    expect(await page.locator("#view-settings").isVisible()).toBe(true);
    expect(await text(page, "#setup-engine")).toMatch(/^Not found\. .*whisper-cli/);
    expect(await text(page, "#setup-model")).toMatch(/^Not found\. Download the model/);
    expect(await text(page, "#setup-directory")).toBe(FOUND_SETUP.directory);
    expect(await text(page, "#download")).toBe("Download model (141 MB)");
    await close(opened);
  });

  it("uses the paths the user chose, remembers them, and goes back to the found ones", async () => {
    const standIn = new StandIn().on("transcribe_audio", () => "ok");
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0 } });
    const { page } = opened;
    await page.locator("#tab-settings").click();
    await waitFor(async () => (await page.locator("#engine-path").inputValue()) === FOUND_SETUP.engine);
    expect(await page.locator("#model-path").inputValue()).toBe(FOUND_SETUP.model);

    expect(await page.locator("#setup-engine").textContent()).toBe("Found");
    await page.locator("#engine-path").fill("/srv/my engine/whisper-cli");
    await page.keyboard.press("Tab");
    // The path shows once, in its field; the line above says which one is used.
    expect(await page.locator("#setup-engine").textContent()).toBe("Found; the path you entered below is used instead.");
    await page.reload();
    await page.locator("#tab-settings").click();
    await waitFor(async () => (await page.locator("#engine-path").inputValue()) === "/srv/my engine/whisper-cli");
    await dictateBriefly(page);
    expect(standIn.callsOf("transcribe_audio")[0].args).toMatchObject({
      executable: "/srv/my engine/whisper-cli",
      model: FOUND_SETUP.model,
    });

    await page.locator("#tab-settings").click();
    await page.locator("#reset-paths").click();
    expect(await page.locator("#engine-path").inputValue()).toBe(FOUND_SETUP.engine);
    await page.reload();
    await dictateBriefly(page);
    expect(standIn.callsOf("transcribe_audio")[1].args.executable).toBe(FOUND_SETUP.engine);
    await close(opened);
  });

  it("lets a chosen path stand in for one the setup did not find", async () => {
    const standIn = new StandIn()
      .on("speech_setup", () => ({ ...FOUND_SETUP, engine: null }))
      .on("transcribe_audio", () => "ok");
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0, engine: "/usr/bin/whisper-cli" } });
    const { page } = opened;
    await waitFor(() => standIn.callsOf("speech_setup").length === 1);
    expect(await page.locator("#setup-notice").isVisible()).toBe(false);
    await dictateBriefly(page);
    expect(standIn.callsOf("transcribe_audio")[0].args.executable).toBe("/usr/bin/whisper-cli");
    await close(opened);
  });

  it("remembers the dictation settings and refuses a silence that is not a number", async () => {
    const opened = await open(browser, new StandIn());
    const { page } = opened;
    await page.locator("#tab-settings").click();
    expect(await page.locator("#auto-start").isChecked()).toBe(false);
    expect(await page.locator("#auto-insert").isChecked()).toBe(true);
    expect(await page.locator("#silence").inputValue()).toBe("2");
    expect(await page.locator("#keep-in-history").isChecked()).toBe(false);
    await page.locator("#auto-start").check();
    await page.locator("#keep-in-history").check();
    await page.locator("#auto-insert").uncheck();
    await page.locator("#silence").fill("3.5");
    await page.keyboard.press("Tab");
    await page.locator("#silence").fill("");
    await page.keyboard.press("Tab");
    expect(await page.locator("#silence").inputValue()).toBe("3.5");
    await page.reload();
    await page.locator("#tab-settings").click();
    expect(await page.locator("#auto-start").isChecked()).toBe(true);
    expect(await page.locator("#auto-insert").isChecked()).toBe(false);
    expect(await page.locator("#silence").inputValue()).toBe("3.5");
    expect(await page.locator("#keep-in-history").isChecked()).toBe(true);
    await close(opened);
  });

  it("offers the microphones, records from the chosen one, and falls back when it is gone", async () => {
    // Notes the device each recording asked for.
    const before = `
      const original = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      window.__asked = [];
      navigator.mediaDevices.getUserMedia = (constraints) => {
        window.__asked.push(constraints.audio && constraints.audio.deviceId ? constraints.audio.deviceId.exact : "");
        return original(constraints);
      };`;
    const standIn = new StandIn().on("transcribe_audio", () => "ok");
    const opened = await open(browser, standIn, { settings: { silenceSeconds: 0, microphone: "unplugged" }, before });
    const { page } = opened;
    await dictateBriefly(page);
    expect(await message(page)).toEqual({
      kind: "info",
      title: "",
      text: "The chosen microphone is not connected; recording from the system default.",
    });

    const options = await page.locator("#microphone option").evaluateAll((all) =>
      all.map((o) => ({ value: (o as HTMLOptionElement).value, label: o.textContent })),
    );
    const real = options.filter((o) => o.value !== "" && o.value !== "unplugged");
    expect(real.length).toBeGreaterThan(0);
    expect(real.every((o) => o.label)).toBe(true);
    await page.locator("#microphone").selectOption(real[0].value);
    await page.reload();
    await waitFor(async () => (await page.locator("#microphone").inputValue()) === real[0].value);
    await dictateBriefly(page);
    expect(await page.evaluate(() => (window as any).__asked)).toEqual([real[0].value]);
    await close(opened);
  });
});

describe("craft", () => {
  it("names every control and moves between sections with the arrow keys", async () => {
    const opened = await open(browser, new StandIn(), { history: [{ id: "a", text: "earlier", at: 1_700_000_000_000 }] });
    const { page } = opened;
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll("button, input, select, textarea")]
        .filter((el) => {
          const control = el as HTMLInputElement;
          const name =
            control.getAttribute("aria-label") ||
            (control.labels && [...control.labels].map((l) => l.textContent).join("")) ||
            (el.tagName === "BUTTON" ? el.textContent : "");
          return !name?.trim();
        })
        .map((el) => el.id || el.outerHTML),
    );
    expect(unnamed).toEqual([]);

    await page.locator("#tab-dictate").focus();
    await page.keyboard.press("ArrowRight");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("tab-history");
    expect(await page.locator("#view-history").isVisible()).toBe(true);
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("tab-dictate");
    // Keyboard focus is visible.
    await page.keyboard.press("Tab");
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle);
    expect(outline).not.toBe("none");
    await close(opened);
  });

  it("fits the smallest window in light and dark, and nothing moves while recording or showing a failure", async () => {
    for (const colorScheme of ["light", "dark"] as const) {
      const standIn = new StandIn().on("transcribe_audio", () => {
        throw "Speech engine failed. Check model and audio compatibility.";
      });
      const opened = await open(browser, standIn, { viewport: { width: 520, height: 480 }, settings: { silenceSeconds: 0 } });
      const { page } = opened;
      await page.emulateMedia({ colorScheme });
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      expect(background).toBe(colorScheme === "light" ? "rgb(246, 247, 249)" : "rgb(22, 25, 29)");

      for (const tab of ["#tab-history", "#tab-settings", "#tab-dictate"]) {
        await page.locator(tab).click();
        expect(await page.evaluate(() => document.documentElement.scrollWidth), tab).toBeLessThanOrEqual(520);
      }
      const boxes = () =>
        page.evaluate(() =>
          ["#record", "#meter", "#microphone", "#transcript"].map((s) => {
            const r = document.querySelector(s)!.getBoundingClientRect();
            return [s, Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
          }),
        );
      const idle = await boxes();
      await startRecording(page);
      expect(await boxes()).toEqual(idle);
      await page.keyboard.press("Enter");
      await message(page);
      expect(await boxes()).toEqual(idle);
      await close(opened);
    }
  });
});
