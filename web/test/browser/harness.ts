// Drives the built page in Debian's Chromium with a stand-in for the shell's
// bridge: each command is answered by a handler the test sets, and every call
// is recorded with its decoded arguments.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { expect, inject } from "vitest";

export const FOUND_SETUP = {
  engine: "/opt/whisper/bin/whisper-cli",
  model: "/home/ana/.local/share/com.quenwix.desktop/speech/ggml-base.bin",
  model_url: "https://models.example.org/whisper/ggml-base.bin",
  model_size_mb: 141,
  directory: "/home/ana/.local/share/com.quenwix.desktop/speech",
};

// The back end's model catalogue, with the default model downloaded.
export const CATALOGUE = [
  ["tiny", 77_691_713, "Fastest, least accurate"],
  ["tiny.en", 77_704_715, "Fastest, English only"],
  ["base", 147_951_465, "Fast and good for everyday dictation"],
  ["base.en", 147_964_211, "Fast, English only"],
  ["base-q8_0", 81_768_585, "Like base, smaller"],
  ["small", 487_601_967, "More accurate, slower"],
  ["large-v3-turbo-q5_0", 574_041_195, "Most accurate, needs a fast computer"],
].map(([key, bytes, description]) => ({
  key: key as string,
  file: `ggml-${key}.bin`,
  bytes: bytes as number,
  description: description as string,
  present: key === "base",
  path: key === "base" ? FOUND_SETUP.model : (null as string | null),
  partial_bytes: 0,
}));

export const X11_DESKTOP = { display: "x11", desktop: "", shortcut_program: "", clipboard_restored: true };

export interface Call {
  command: string;
  args: Record<string, unknown>;
  raw: boolean; // sent as pre-built JSON text
  binary: string[]; // members sent as bytes
}

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

// A handler that throws a string makes the call fail with that text, as the
// shell's bridge does.
export class StandIn {
  readonly calls: Call[] = [];
  private handlers = new Map<string, Handler>();

  constructor() {
    this.on("speech_setup", () => FOUND_SETUP);
    this.on("desktop_setup", () => X11_DESKTOP);
    this.on("insert_text_into_app", () => null);
    this.on("plugin:clipboard-manager|write_text", () => null);
    this.on("prepare_engine", () => null);
    this.on("engine_status", () => ({ loaded: false, model: null }));
  }

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }

  async answer(command: string, json: string, raw: boolean, binary: string[] = []) {
    const args = JSON.parse(json);
    this.calls.push({ command, args, raw, binary });
    const handler = this.handlers.get(command);
    if (!handler) return { ok: false, error: `Command ${command} not found` };
    try {
      return { ok: true, value: (await handler(args)) ?? null };
    } catch (error) {
      return { ok: false, error: typeof error === "string" ? error : String(error) };
    }
  }
}

export interface LaunchOptions {
  speechWav?: string;
}

export async function launch(options: LaunchOptions = {}): Promise<Browser> {
  const args = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
    "--autoplay-policy=no-user-gesture-required",
  ];
  const speechWav = options.speechWav ?? inject("speechWav");
  if (speechWav) args.push(`--use-file-for-fake-audio-capture=${speechWav}`);
  return chromium.launch({ executablePath: "/usr/bin/chromium", args, headless: true });
}

export interface OpenOptions {
  bridge?: "raw" | "plain" | "none";
  settings?: Record<string, unknown>;
  history?: unknown[];
  viewport?: { width: number; height: number };
  // Extra script run in the page before its own.
  before?: string;
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  standIn: StandIn;
  problems: string[]; // policy violations and errors the page reported
}

export async function open(browser: Browser, standIn = new StandIn(), options: OpenOptions = {}): Promise<Opened> {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 860, height: 640 } });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.exposeFunction("__standIn", (command: string, json: string, raw: boolean, binary: string[]) =>
    standIn.answer(command, json, raw, binary),
  );
  await page.exposeFunction("__problem", (text: string) => problems.push(text));
  const bridge = options.bridge ?? "raw";
  await page.addInitScript(
    ({ bridge, settings, history }) => {
      document.addEventListener("securitypolicyviolation", (event) => {
        (window as any).__problem(`policy: ${event.violatedDirective} blocked ${event.blockedURI}`);
      });
      // Seeds the storage once, so that a reload shows what the page saved.
      if (!sessionStorage.getItem("seeded")) {
        sessionStorage.setItem("seeded", "1");
        localStorage.clear();
        if (settings) localStorage.setItem("quenwix.settings", JSON.stringify(settings));
        if (history) localStorage.setItem("quenwix.history", JSON.stringify(history));
      }
      if (bridge === "none") return;
      const send = (command: string, json: string, raw: boolean, binary: string[] = []) =>
        (window as any).__standIn(command, json, raw, binary).then((reply: { ok: boolean; value?: unknown; error?: string }) => {
          if (!reply.ok) throw reply.error;
          return reply.value;
        });
      // As the shell's bridge does: members that are bytes arrive as arrays of numbers.
      const invoke = (command: string, payload?: unknown) => {
        const binary: string[] = [];
        let plain: any = payload === undefined ? {} : payload;
        if (plain !== null && typeof plain === "object" && !Array.isArray(plain)) {
          plain = { ...plain };
          for (const [key, value] of Object.entries(plain)) {
            if (!(value instanceof Uint8Array || value instanceof ArrayBuffer)) continue;
            binary.push(key);
            plain[key] = Array.from(value instanceof ArrayBuffer ? new Uint8Array(value) : value);
          }
        }
        return send(command, JSON.stringify(plain), false, binary);
      };
      const invokeRaw = (command: string, json: string | Uint8Array) =>
        send(command, typeof json === "string" ? json : new TextDecoder().decode(json), true);
      // Events as the shell delivers them; the test sends them with __event.
      const listeners = new Map<string, Set<(message: unknown) => void>>();
      const listen = (event: string, handler: (message: unknown) => void) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(handler);
        return Promise.resolve(() => {
          listeners.get(event)!.delete(handler);
          return Promise.resolve(null);
        });
      };
      (window as any).__event = (event: string, payload: unknown) => {
        for (const handler of listeners.get(event) ?? []) handler({ event, id: 1, payload });
      };
      const api = bridge === "raw" ? { invoke, invokeRaw, listen } : { invoke, listen };
      Object.defineProperty(window, "quenwix", { value: Object.freeze(api), enumerable: true });
    },
    { bridge, settings: options.settings, history: options.history },
  );
  if (options.before) await page.addInitScript(options.before);
  await page.goto(inject("pageUrl"));
  return { context, page, standIn, problems };
}

export async function close(opened: Opened) {
  await opened.context.close();
  expect(opened.problems).toEqual([]);
}

// What the one message place shows.
export async function message(page: Page) {
  const box = page.locator("#message");
  await expect.poll(() => box.isVisible()).toBe(true);
  return {
    kind: await box.getAttribute("data-kind"),
    title: await page.locator("#message-title").textContent(),
    text: await page.locator("#message-text").textContent(),
  };
}

export async function waitFor<T>(what: () => T | Promise<T>, timeout = 10_000): Promise<void> {
  await expect.poll(what, { timeout }).toBeTruthy();
}

export interface WavInfo {
  riff: string;
  wave: string;
  format: number;
  channels: number;
  rate: number;
  bits: number;
  dataBytes: number;
  bytes: number;
  seconds: number;
  peak: number; // largest sample magnitude, 0..32768
}

export function readWav(values: unknown): WavInfo {
  const bytes = Uint8Array.from(values as number[]);
  const view = new DataView(bytes.buffer);
  const text = (from: number) => String.fromCharCode(...bytes.subarray(from, from + 4));
  let peak = 0;
  for (let at = 44; at + 1 < bytes.length; at += 2) peak = Math.max(peak, Math.abs(view.getInt16(at, true)));
  const dataBytes = view.getUint32(40, true);
  return {
    riff: text(0),
    wave: text(8),
    format: view.getUint16(20, true),
    channels: view.getUint16(22, true),
    rate: view.getUint32(24, true),
    bits: view.getUint16(34, true),
    dataBytes,
    bytes: bytes.length,
    seconds: dataBytes / 2 / view.getUint32(24, true),
    peak,
  };
}

// Starts a recording and waits until some audio has arrived: by default until
// the fake microphone's voice (0.6 s in) has been heard, as a recording
// without speech is never sent to the engine.
export async function startRecording(page: Page, seconds = 1) {
  await page.locator("#tab-dictate").click();
  await page.locator("#record").click();
  await waitFor(async () => Number(await page.locator("#elapsed").getAttribute("data-seconds")) >= seconds);
}

// A press or a release of the dictation shortcut, as the back end reports it.
export async function shortcut(page: Page, state: "pressed" | "released") {
  await page.evaluate((state) => (window as any).__event("dictation-shortcut", { state }), state);
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// What axe-core finds against WCAG 2.1 AA and its best practices in what the
// page shows now, one line a node: "rule: selector".
export async function accessibilityProblems(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as any).axe;
    const result = await axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
    });
    return result.violations.flatMap((v: any) =>
      v.nodes.map((n: any) => `${v.id}: ${n.target.join(" ")}${n.any[0]?.message ? ` (${n.any[0].message})` : ""}`),
    );
  });
}
