import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { close, launch, message, open, shortcut, StandIn, waitFor, X11_DESKTOP } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const wayland = (desktop: string) => ({
  display: "wayland",
  desktop,
  shortcut_program: "/usr/bin/quenwix-shortcut",
  clipboard_restored: true,
});

describe("the shortcut on Wayland", () => {
  it("records on toggle only by default where releases never arrive, and keeps the user's choice", async () => {
    const cases = [
      { desktop: wayland("GNOME"), saved: undefined, mode: "toggle" },
      { desktop: wayland("KDE"), saved: undefined, mode: "toggle" },
      { desktop: wayland("sway"), saved: undefined, mode: "toggle-and-hold" },
      { desktop: X11_DESKTOP, saved: undefined, mode: "toggle-and-hold" },
      { desktop: wayland("GNOME"), saved: "hold", mode: "hold" },
    ];
    for (const { desktop, saved, mode } of cases) {
      const standIn = new StandIn().on("desktop_setup", () => desktop);
      const opened = await open(browser, standIn, { settings: saved ? { shortcutMode: saved } : undefined });
      const { page } = opened;
      await page.locator("#tab-settings").click();
      await waitFor(() => standIn.callsOf("desktop_setup").length === 1);
      await waitFor(async () => (await page.locator("#shortcut-mode").inputValue()) === mode);
      expect(await page.locator("#shortcut-mode").inputValue(), `${desktop.desktop} ${saved}`).toBe(mode);
      await close(opened);
    }
  });

  it("on GNOME, a press held past the hold time leaves the recording running for the next press", async () => {
    const standIn = new StandIn().on("desktop_setup", () => wayland("GNOME"));
    const opened = await open(browser, standIn);
    const { page } = opened;
    await waitFor(() => standIn.callsOf("desktop_setup").length === 1);
    await waitFor(() => page.locator("#record").isEnabled());
    await shortcut(page, "pressed");
    await waitFor(async () => (await page.locator("#state").textContent()) === "Listening…");
    await page.waitForTimeout(600);
    await shortcut(page, "released");
    await page.waitForTimeout(300);
    expect(await page.locator("#state").textContent()).toBe("Listening…");
    await page.keyboard.press("Escape");
    await close(opened);
  });

  it("shows the command before the steps that use it, with a button that copies it", async () => {
    const standIn = new StandIn().on("desktop_setup", () => wayland("GNOME"));
    const opened = await open(browser, standIn);
    const { page } = opened;
    await page.locator("#tab-settings").click();
    await waitFor(() => page.locator("#desktop-box").isVisible());
    const order = await page.evaluate(() => {
      const lines = document.querySelector("#desktop-lines")!;
      const using = [...document.querySelectorAll("#desktop-steps li")].find((li) => li.textContent!.includes("command"))!;
      return lines.compareDocumentPosition(using) & Node.DOCUMENT_POSITION_FOLLOWING;
    });
    expect(order).toBeTruthy();
    expect(await page.locator('label:has(#shortcut-mode) span').textContent()).toBe("How the shortcut records");
    await page.locator("#desktop-copy").click();
    expect(standIn.callsOf("plugin:clipboard-manager|write_text").map((c) => c.args.text)).toEqual(["/usr/bin/quenwix-shortcut"]);
    expect((await message(page)).text).toBe("Copied to the clipboard.");
    await close(opened);
  });
});
