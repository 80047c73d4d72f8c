// Builds the page once into a private folder, serves it on 127.0.0.1 with the
// window's content security policy as a header, and writes the fake
// microphone's sound.

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import type { TestProject } from "vitest/node";
import { build } from "vite";
import { writeSpeechLikeWav } from "./fixtures";

const web = resolve(import.meta.dirname, "../..");

declare module "vitest" {
  export interface ProvidedContext {
    pageUrl: string;
    speechWav: string;
    csp: string;
  }
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// The policy the window enforces, from the application's configuration.
function windowPolicy(): string {
  const config = JSON.parse(readFileSync(resolve(web, "../app/quenwix.conf.json"), "utf8"));
  return config.content_security_policy
    .map((d: { name: string; sources: string }) => `${d.name} ${d.sources}`)
    .join("; ");
}

function serve(root: string, csp: string): Promise<Server> {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      response.writeHead(200, {
        "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": csp,
        "Cache-Control": "no-store",
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

export default async function setup(project: TestProject) {
  const work = mkdtempSync(join(tmpdir(), "quenwix-web-"));
  const dist = join(work, "dist");
  await build({ root: web, logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });
  const speechWav = join(work, "speech.wav");
  writeSpeechLikeWav(speechWav);
  const csp = windowPolicy();
  const server = await serve(dist, csp);
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("the page server has no port");
  project.provide("pageUrl", `http://127.0.0.1:${address.port}/`);
  project.provide("speechWav", speechWav);
  project.provide("csp", csp);
  return async () => {
    await new Promise((done) => server.close(done));
    rmSync(work, { recursive: true, force: true });
  };
}
