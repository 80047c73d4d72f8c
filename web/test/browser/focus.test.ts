import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { close, launch, message, open, StandIn, waitFor, type OpenOptions } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

// What has the keyboard focus: its id, else the action and the row it acts on.
const focused = (page: Page) =>
  page.evaluate(() => {
    const at = document.activeElement as HTMLElement | null;
    if (!at || at === document.body) return "body";
    if (at.id) return at.id;
    const input = at.closest("tr")?.querySelector<HTMLInputElement>("input");
    return `${at.textContent} ${input?.value ?? ""}`.trim();
  });

const history = [
  { id: "a", text: "one", at: 1_700_000_000_000 },
  { id: "b", text: "two", at: 1_699_000_000_000 },
];
const replacements = [
  { from: "alpha", to: "A" },
  { from: "beta", to: "B" },
  { from: "gamma", to: "C" },
];

describe("focus", () => {
  const cases: { name: string; options?: OpenOptions; act: (page: Page) => Promise<unknown>; then: string }[] = [
    {
      name: "stopping with Enter keeps it on the record button",
      options: { settings: { silenceSeconds: 0 } },
      act: async (page) => {
        await page.locator("#record").focus();
        await page.keyboard.press("Enter");
        await waitFor(async () => Number(await page.locator("#elapsed").getAttribute("data-seconds")) >= 1);
        await page.keyboard.press("Enter");
        await waitFor(async () => (await page.locator("#state").textContent()) === "Inserted into the app you were in");
      },
      then: "record",
    },
    {
      name: "Cancel hands it to the record button",
      act: async (page) => {
        await page.locator("#record").click();
        await waitFor(async () => (await page.locator("#state").textContent()) === "Listening…");
        await page.locator("#cancel").focus();
        await page.keyboard.press("Enter");
      },
      then: "record",
    },
    {
      name: "removing a replacement hands it to the row that takes its place",
      options: { settings: { replacements } },
      act: async (page) => {
        await page.locator("#tab-settings").click();
        await page.locator("#replacements tr:nth-child(2) button").focus();
        await page.keyboard.press("Enter");
      },
      then: "Remove gamma",
    },
    {
      name: "removing the last replacement hands it to the one above",
      options: { settings: { replacements } },
      act: async (page) => {
        await page.locator("#tab-settings").click();
        await page.locator("#replacements tr:nth-child(3) button").click();
      },
      then: "Remove beta",
    },
    {
      name: "removing the only replacement hands it to Add replacement",
      options: { settings: { replacements: replacements.slice(0, 1) } },
      act: async (page) => {
        await page.locator("#tab-settings").click();
        await page.locator("#replacements button").click();
      },
      then: "add-replacement",
    },
    {
      name: "closing a message gives it back to the control that had it",
      options: { history },
      act: async (page) => {
        await page.locator("#tab-history").click();
        await page.locator('#history li:first-child button[data-action="copy"]').focus();
        await page.keyboard.press("Enter");
        await message(page);
        await page.locator("#message-close").focus();
        await page.keyboard.press("Enter");
      },
      then: "Copy",
    },
    {
      name: "Escape on a message leaves it where it was",
      options: { history },
      act: async (page) => {
        await page.locator("#tab-history").click();
        await page.locator('#history li:first-child button[data-action="copy"]').focus();
        await page.keyboard.press("Enter");
        await message(page);
        await page.keyboard.press("Escape");
      },
      then: "Copy",
    },
  ];
  for (const { name, options, act, then } of cases) {
    it(`after an action: ${name}`, async () => {
      const opened = await open(browser, new StandIn().on("transcribe_audio", () => "words"), options);
      const { page } = opened;
      await waitFor(() => page.locator("#record").isEnabled());
      await act(page);
      await expect.poll(() => focused(page)).toBe(then);
      await close(opened);
    });
  }
});

describe("clearing the history", () => {
  it("asks first, keeps everything on Keep or Escape, and clears on Clear history", async () => {
    const opened = await open(browser, new StandIn(), { history });
    const { page } = opened;
    await page.locator("#tab-history").click();
    for (const answer of ["Keep", "Escape"]) {
      await page.locator("#clear-history").click();
      expect(await page.locator("#clear-history-question").textContent()).toBe(
        "Delete all 2 transcripts from the history? This cannot be undone.",
      );
      expect(await focused(page)).toBe("clear-history-no");
      await page.keyboard.press(answer === "Keep" ? "Enter" : "Escape");
      expect(await page.locator("#clear-history-confirm").isHidden(), answer).toBe(true);
      expect(await page.locator("#history li").count(), answer).toBe(2);
      expect(await focused(page), answer).toBe("clear-history");
    }
    await page.locator("#clear-history").click();
    await page.locator("#clear-history-yes").click();
    expect(await page.locator("#history li").count()).toBe(0);
    expect(await page.locator("#history-empty").isVisible()).toBe(true);
    expect(await page.locator("#clear-history").isHidden()).toBe(true);
    expect(await focused(page)).toBe("tab-history");
    await page.reload();
    expect(await page.evaluate(() => localStorage.getItem("quenwix.history"))).toBe("[]");
    await close(opened);
  });
});
