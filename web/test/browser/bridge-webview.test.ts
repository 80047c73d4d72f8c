// The shell's bridge (shell/src/bootstrap.cpp) on its WebView2 path, in
// Chromium: a stand-in for window.chrome.webview takes the pieces the bridge
// posts, checks them against docs/channel.md (order, sizes, layout, base64),
// puts each call together and answers as the back end does: an
// acknowledgement per piece, then the reply, in pieces when it is long.

import { readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch } from "./harness";

const pieceSize = 1 << 20;

// The script as the back end installs it.
function bridgeScript(ipcBase = "http://ipc.localhost/", callTimeLimitMs = 660_000): string {
  const source = readFileSync(resolve(import.meta.dirname, "../../../shell/src/bootstrap.cpp"), "utf8");
  const start = source.indexOf('R"js(') + 'R"js('.length;
  const script = source.slice(start, source.indexOf(')js"', start));
  return script
    .replace("@IPC_BASE@", JSON.stringify(ipcBase))
    .replace("@PIECE_SIZE@", String(pieceSize))
    .replace("@CALL_TIME_LIMIT_MS@", String(callTimeLimitMs));
}

// Runs in the page before the bridge: the web view's message path as the
// back end answers it. Replies are JSON-cloned and delivered later, as
// PostWebMessageAsJson's are.
function installStandIn(pieceSize: number) {
  const listeners: ((event: { data: unknown }) => void)[] = [];
  const problems: string[] = [];
  const calls = new Map<number, { first: any; next: number; parts: Uint8Array[]; received: number }>();
  const seen: { command: string; pieces: number }[] = [];
  const callNumbers: number[] = [];
  const deliver = (message: unknown) => {
    const data = JSON.parse(JSON.stringify(message));
    setTimeout(() => listeners.forEach((listener) => listener({ data })), 0);
  };
  const fnv = (bytes: Uint8Array) => {
    let hash = 0x811c9dc5;
    for (let i = 0; i < bytes.length; i++) hash = Math.imul(hash ^ bytes[i], 0x01000193) >>> 0;
    return hash;
  };
  const decode = (text: string) => {
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) throw new Error("data is not base64");
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };
  // What the back end's command would see: the JSON text and each binary member.
  const answer = (command: string, first: any, body: Uint8Array) => {
    const reply = (ok: boolean, value: unknown) => (ok ? { ok, value } : { ok, error: value });
    if (command === "fail") return reply(false, "Command fail not found");
    if (first.kind === "bytes") return reply(true, { kind: "bytes", length: body.length, hash: fnv(body) });
    const text = new TextDecoder().decode(body.subarray(0, first.json));
    let at = first.json;
    const members = first.bin.map(([key, length]: [string, number]) => {
      const bytes = body.subarray(at, at + length);
      at += length;
      return [key, length, fnv(bytes)];
    });
    const args = text === "" ? {} : JSON.parse(text);
    if (command === "long") return reply(true, "é".repeat(args.characters));
    return reply(true, { kind: "json", args, members });
  };
  const reply = (call: number, outcome: { ok: boolean; value?: unknown; error?: unknown }) => {
    const text = outcome.ok ? JSON.stringify(outcome.value) : String(outcome.error);
    if (new TextEncoder().encode(text).length <= pieceSize)
      return deliver({ quenwix: 1, type: "reply", call, ...outcome });
    // Cut between characters, as the back end does.
    const parts: string[] = [];
    let rest = text;
    while (rest.length) {
      let cut = Math.min(rest.length, pieceSize / 2);
      if (/[\uD800-\uDBFF]/.test(rest[cut - 1] ?? "")) cut--;
      parts.push(rest.slice(0, cut));
      rest = rest.slice(cut);
    }
    // Last part first: the order in which the host's messages arrive is not documented.
    [...parts.entries()]
      .reverse()
      .forEach(([piece, part]) =>
        deliver({ quenwix: 1, type: "reply", call, ok: outcome.ok, piece, pieces: parts.length, text: part }),
      );
  };
  const receive = (message: any) => {
    const fail = (why: string) => {
      problems.push(`call ${message.call} piece ${message.piece}: ${why}`);
      calls.delete(message.call);
      deliver({ quenwix: 1, type: "reply", call: message.call, ok: false, error: why });
    };
    if (message.quenwix !== 1 || message.type !== "piece") return problems.push("a message that is not a piece");
    callNumbers.push(message.call);
    // A lost reply: nothing comes back, not even the acknowledgement.
    if (message.command === "lost") return;
    let entry = calls.get(message.call);
    if (message.piece === 0) {
      if (entry) return fail("first piece twice");
      for (const key of ["size", "kind"]) if (!(key in message)) return fail(`no ${key} in the first piece`);
      if (message.kind === "json") {
        const laidOut = message.json + message.bin.reduce((sum: number, [, length]: [string, number]) => sum + length, 0);
        if (laidOut !== message.size) return fail(`lays out ${laidOut} of ${message.size} bytes`);
      }
      if (message.pieces !== Math.max(1, Math.ceil(message.size / pieceSize))) return fail("wrong piece count");
      entry = { first: message, next: 0, parts: [], received: 0 };
      calls.set(message.call, entry);
    } else if ("size" in message || "kind" in message) {
      return fail("layout in a later piece");
    }
    if (!entry) return fail("not in progress");
    if (message.piece !== entry.next) return fail(`expected piece ${entry.next}`);
    if (message.command !== entry.first.command || message.pieces !== entry.first.pieces)
      return fail("another command or count");
    let bytes: Uint8Array;
    try {
      bytes = decode(message.data);
    } catch (error) {
      return fail(String(error));
    }
    const last = message.piece + 1 === message.pieces;
    const expected = last ? entry.first.size - entry.received : pieceSize;
    if (bytes.length !== expected) return fail(`carries ${bytes.length} bytes, not ${expected}`);
    entry.parts.push(bytes);
    entry.received += bytes.length;
    entry.next++;
    if (!last) return deliver({ quenwix: 1, type: "ack", call: message.call, piece: message.piece });
    calls.delete(message.call);
    seen.push({ command: message.command, pieces: message.pieces });
    const body = new Uint8Array(entry.received);
    let at = 0;
    for (const part of entry.parts) {
      body.set(part, at);
      at += part.length;
    }
    const outcome = answer(message.command, entry.first, body);
    // A slow command answers after a later call's reply.
    setTimeout(() => reply(message.call, outcome), message.command === "slow" ? 200 : 0);
  };
  (window as any).chrome = {
    webview: {
      postMessage: (message: unknown) => receive(JSON.parse(JSON.stringify(message))),
      addEventListener: (type: string, listener: (event: { data: unknown }) => void) => {
        if (type === "message") listeners.push(listener);
      },
    },
  };
  (window as any).__standIn = { problems, seen, fnv, deliver, callNumbers };
}

describe("the bridge over WebView2's web messages", () => {
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    browser = await launch({ speechWav: "" });
    page = await (await browser.newContext()).newPage();
    await page.goto("about:blank");
    await page.evaluate(installStandIn, pieceSize);
    await page.evaluate(bridgeScript());
  });
  afterAll(async () => {
    expect(await page.evaluate(() => (window as any).__standIn.problems)).toEqual([]);
    await browser?.close();
  });

  it("carries members as bytes, raw bytes, raw JSON text and calls without arguments", async () => {
    const result = await page.evaluate(async () => {
      const { fnv } = (window as any).__standIn;
      const q = (window as any).quenwix;
      const wav = new Uint8Array(3 * 1048576 + 17).map((_, i) => (i * 7 + (i >> 11)) & 255);
      const extra = new Uint8Array([1, 2, 3]).buffer;
      return {
        expected: { wav: fnv(wav), extra: fnv(new Uint8Array(extra)) },
        members: await q.invoke("transcribe_audio", { executable: "C:\\whisper-cli.exe", wav, model: "ü.bin", extra }),
        raw: await q.invoke("bytes", new Uint8Array([255, 0, 7])),
        text: await q.invokeRaw("speech_setup", '{"a":[1,2]}'),
        none: await q.invoke("speech_setup"),
        empty: await q.invoke("speech_setup", new Uint8Array(0)),
      };
    });
    expect(result.members).toEqual({
      kind: "json",
      args: { executable: "C:\\whisper-cli.exe", model: "ü.bin" },
      members: [
        ["wav", 3 * 1048576 + 17, result.expected.wav],
        ["extra", 3, result.expected.extra],
      ],
    });
    expect(result.raw).toEqual({ kind: "bytes", length: 3, hash: expect.any(Number) });
    expect(result.text).toEqual({ kind: "json", args: { a: [1, 2] }, members: [] });
    expect(result.none).toEqual({ kind: "json", args: {}, members: [] });
    expect(result.empty).toEqual({ kind: "bytes", length: 0, hash: 0x811c9dc5 });
  });

  it("sends a 65 MB recording in 1 MiB pieces and gets the reply", async () => {
    const result = await page.evaluate(async () => {
      const { fnv, seen } = (window as any).__standIn;
      const wav = new Uint8Array(65_000_000);
      for (let i = 0; i < wav.length; i += 4096) wav[i] = (i >> 12) & 255;
      const reply = await (window as any).quenwix.invoke("transcribe_audio", { wav });
      return { reply, hash: fnv(wav), pieces: seen[seen.length - 1].pieces };
    });
    expect(result.pieces).toBe(Math.ceil((65_000_000 + 2) / pieceSize));
    expect(result.reply.members).toEqual([["wav", 65_000_000, result.hash]]);
  });

  it("rejects with the back end's message, joins a long reply, and pairs overlapping calls", async () => {
    const result = await page.evaluate(async () => {
      const q = (window as any).quenwix;
      // Not the bridge's: ignored.
      (window as any).__standIn.deliver({ hello: 1, call: 0 });
      const failed = await q.invoke("fail", {}).then(
        () => "resolved",
        (error: unknown) => error,
      );
      const long = await q.invoke("long", { characters: 1_500_000 });
      const order: string[] = [];
      const slow = q.invoke("slow", { n: 1 }).then((value: any) => (order.push("slow"), value.args.n));
      const fast = q.invoke("fast", { n: 2 }).then((value: any) => (order.push("fast"), value.args.n));
      return { failed, long: long.length, longText: long === "é".repeat(1_500_000), both: await Promise.all([slow, fast]), order };
    });
    expect(result.failed).toBe("Command fail not found");
    expect(result.long).toBe(1_500_000);
    expect(result.longText).toBe(true);
    expect(result.both).toEqual([1, 2]);
    expect(result.order).toEqual(["fast", "slow"]);
  });

  it("numbers calls below 2^30, which any serializer on the way writes as small integers", async () => {
    const numbers: number[] = await page.evaluate(() => (window as any).__standIn.callNumbers);
    expect(numbers.length).toBeGreaterThan(10);
    for (const call of numbers) expect(Number.isInteger(call) && call >= 0 && call < 2 ** 30).toBe(true);
  });
});

describe("the bridge when a reply is lost or the caller is a frame", () => {
  let browser: Browser;
  let page: Page;
  const limitMs = 2000;

  beforeAll(async () => {
    browser = await launch({ speechWav: "" });
    page = await (await browser.newContext()).newPage();
    await page.goto("about:blank");
    await page.evaluate(installStandIn, pieceSize);
    await page.evaluate(bridgeScript("http://ipc.localhost/", limitMs));
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("rejects a call without a reply after the time limit, sends no further piece, and goes on", async () => {
    const result = await page.evaluate(async () => {
      const q = (window as any).quenwix;
      const { seen, callNumbers, deliver } = (window as any).__standIn;
      const before = callNumbers.length;
      const started = performance.now();
      // The second has three pieces; its first is never acknowledged.
      const outcomes = await Promise.all(
        [q.invoke("lost", {}), q.invoke("lost", { wav: new Uint8Array(2 * 1048576 + 1) })].map((call) =>
          call.then(
            () => "resolved",
            (error: unknown) => error,
          ),
        ),
      );
      const waited = performance.now() - started;
      const posted = callNumbers.length - before;
      // A reply that comes after all is let go.
      for (const call of callNumbers.slice(before)) deliver({ quenwix: 1, type: "reply", call, ok: true, value: 1 });
      await new Promise((done) => setTimeout(done, 50));
      const after = await q.invoke("speech_setup", {});
      return { outcomes, waited, posted, after, seen: seen.length };
    });
    expect(result.outcomes).toEqual([
      "The IPC call of lost got no reply within 2 seconds",
      "The IPC call of lost got no reply within 2 seconds",
    ]);
    expect(result.waited).toBeGreaterThanOrEqual(limitMs - 50);
    expect(result.posted).toBe(2);
    expect(result.after).toEqual({ kind: "json", args: {}, members: [] });
  });

  it("refuses every call in a frame at once, before anything is posted", async () => {
    await page.setContent('<iframe srcdoc="<p>frame"></iframe>');
    const frame = page.frames()[1];
    await frame.waitForLoadState();
    await frame.evaluate(installStandIn, pieceSize);
    await frame.evaluate(bridgeScript("http://ipc.localhost/", limitMs));
    const result = await frame.evaluate(async () => {
      const q = (window as any).quenwix;
      const refused = await Promise.all(
        [q.invoke("speech_setup", {}), q.invokeRaw("speech_setup", "{}"), q.listen("x", () => {})].map((call) =>
          call.then(
            () => "resolved",
            (error: unknown) => error,
          ),
        ),
      );
      return { refused, posted: (window as any).__standIn.callNumbers.length };
    });
    const message = "The IPC call of %s was refused: only the top document of the window may call";
    expect(result.refused).toEqual([
      message.replace("%s", "speech_setup"),
      message.replace("%s", "speech_setup"),
      message.replace("%s", "plugin:event|listen"),
    ]);
    expect(result.posted).toBe(0);
  });
});

// The same bridge without chrome.webview takes WebKitGTK's path: one POST per
// piece, its layout in the address. A local server answers as the ipc: scheme
// does (202 per piece, then 200 with the value or 400 with the message).
describe("the bridge over requests, where there is no chrome.webview", () => {
  let browser: Browser;
  let server: Server;
  const seen: string[] = [];

  beforeAll(async () => {
    server = createServer((request, response) => {
      const chunks: Buffer[] = [];
      request.on("data", (chunk) => chunks.push(chunk));
      request.on("end", () => {
        const url = new URL(request.url ?? "/", "http://x");
        // The page itself, so that its calls are same-origin.
        if (request.method === "GET") return response.writeHead(200, { "Content-Type": "text/html" }).end("<!doctype html>");
        seen.push(url.pathname + url.search);
        const headers = { "Access-Control-Allow-Origin": "*", "Content-Type": "application/json" };
        const body = Buffer.concat(chunks);
        const piece = Number(url.searchParams.get("piece"));
        if (piece + 1 < Number(url.searchParams.get("pieces"))) return response.writeHead(202, headers).end();
        if (url.pathname === "/ipc/fail") return response.writeHead(400, headers).end(JSON.stringify("Command fail not found"));
        response.writeHead(200, headers).end(JSON.stringify({ last: body.length }));
      });
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    browser = await launch({ speechWav: "" });
  });
  afterAll(async () => {
    await browser?.close();
    await new Promise((done) => server.close(done));
  });

  it("posts each piece with its layout in the address and reads the reply", async () => {
    const address = server.address();
    if (!address || typeof address === "string") throw new Error("no port");
    const page = await (await browser.newContext()).newPage();
    await page.goto(`http://127.0.0.1:${address.port}/`);
    await page.evaluate(bridgeScript(`http://127.0.0.1:${address.port}/ipc/`));
    const result = await page.evaluate(async () => {
      const q = (window as any).quenwix;
      const wav = new Uint8Array(1048576 + 5);
      return {
        value: await q.invoke("transcribe_audio", { model: "m", wav }),
        failed: await q.invoke("fail", {}).then(
          () => "resolved",
          (error: unknown) => error,
        ),
      };
    });
    expect(result.value).toEqual({ last: 5 + 13 }); // the JSON text {"model":"m"} is 13 bytes
    expect(result.failed).toBe("Command fail not found");
    expect(seen[0]).toMatch(/^\/ipc\/transcribe_audio\?call=\d+&pieces=2&piece=0&size=1048594&kind=json&json=13&bin=wav:1048581$/);
    expect(seen[1]).toMatch(/^\/ipc\/transcribe_audio\?call=\d+&pieces=2&piece=1$/);
  });
});
