// The page test rig: the built page served locally and opened in Debian's chromium, with the
// shell stub in place of the native shell and the local service fixture behind the API.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, readFileSync, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { createInterface } from "node:readline";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../..");
const stubSource = readFileSync(join(here, "shell-stub.js"), "utf8");

export type StubAnswer = { ok: unknown } | { err: unknown } | { hold: true };
export type StubScript = Record<string, StubAnswer | StubAnswer[]>;
export interface StubCall {
  command: string;
  args: Record<string, unknown>;
}

export interface RecordedRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string | null;
}

// The service fixture, started as its own process (the window tests start the same program).
export interface ServiceFixture {
  baseUrl: string; // the API base URL, ".../api"
  control(path: string, body?: unknown): Promise<unknown>;
  requests(): Promise<RecordedRequest[]>;
  stop(): Promise<void>;
}

export async function startService(options: { cors?: boolean } = {}): Promise<ServiceFixture> {
  const program = join(repoRoot, "tests/fixtures/service/pelmo_service.mjs");
  const child: ChildProcess = spawn(process.execPath, [program, ...(options.cors ? ["--cors"] : [])], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise<string>((resolveLine, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", resolveLine);
    child.once("exit", (code) => reject(new Error(`service fixture ended with ${code}`)));
  });
  const origin = `http://127.0.0.1:${(JSON.parse(line) as { port: number }).port}`;
  const control = async (path: string, body?: unknown) => {
    const response = await fetch(`${origin}/__control${path}`, {
      method: body === undefined && path === "/requests" ? "GET" : "POST",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return response.json();
  };
  return {
    baseUrl: `${origin}/api`,
    control,
    requests: () => control("/requests") as Promise<RecordedRequest[]>,
    stop: () =>
      new Promise((done) => {
        if (child.exitCode !== null) return done();
        child.once("exit", () => done());
        child.kill("SIGTERM");
      }),
  };
}

const contentTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ico": "image/x-icon",
  ".json": "application/json",
};

// The built page: PELMO_PAGE_DIR, else the repository's dist-ui.
export function pageDir(): string {
  const dir = process.env.PELMO_PAGE_DIR ?? join(repoRoot, "dist-ui");
  if (!existsSync(join(dir, "index.html"))) throw new Error(`no built page in ${dir} (build the program first)`);
  return dir;
}

// Serves the built page as the shell does: paths not in the folder get index.html.
export async function startPageServer(dir = pageDir()): Promise<{ origin: string; stop(): Promise<void> }> {
  const server: Server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://page").pathname));
    let file = join(dir, path);
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, "index.html");
    response.writeHead(200, { "content-type": contentTypes[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as { port: number };
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () => new Promise((done) => server.close(() => done())),
  };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.PELMO_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--font-render-hinting=none"],
  });
}

// The human-check provider's script as the page loads it, answered locally. `mode` "token" draws
// a widget that hands out a token at once; "fail" lets the script fail to load.
export const turnstileScriptPattern = "https://challenges.cloudflare.com/turnstile/**";
const turnstileStub = `
window.__TURNSTILE__ = { renders: [], removed: [] };
window.turnstile = {
  render(element, options) {
    const id = "widget-" + (window.__TURNSTILE__.renders.length + 1);
    window.__TURNSTILE__.renders.push({ sitekey: options.sitekey });
    window.__TURNSTILE__.options = options;
    element.textContent = "人机验证通过";
    setTimeout(() => options.callback("turnstile-token-" + window.__TURNSTILE__.renders.length), 0);
    return id;
  },
  remove(id) { window.__TURNSTILE__.removed.push(id); },
};`;

export interface OpenOptions {
  // The shell stub's script; without it the page runs as in a plain browser.
  shell?: StubScript;
  viewport?: { width: number; height: number };
  turnstile?: "token" | "fail";
  // Local storage to start with, as key/value pairs.
  storage?: Record<string, string>;
}

export interface PageRig {
  browser: Browser;
  service: ServiceFixture;
  pageOrigin: string;
  open(options?: OpenOptions): Promise<{ page: Page; context: BrowserContext }>;
  stop(): Promise<void>;
}

// One browser, one page server and one service fixture for a test file.
export async function startRig(): Promise<PageRig> {
  const [browser, service, server] = await Promise.all([launchBrowser(), startService({ cors: true }), startPageServer()]);
  const contexts: BrowserContext[] = [];
  return {
    browser,
    service,
    pageOrigin: server.origin,
    async open(options: OpenOptions = {}) {
      const context = await browser.newContext({ viewport: options.viewport ?? { width: 1180, height: 880 } });
      contexts.push(context);
      const deployment = { apiBaseUrl: service.baseUrl, relayBaseUrl: "http://127.0.0.1:9/relay" };
      await context.addInitScript({
        content: `window.__PELMO_E2E_DEPLOYMENT__ = ${JSON.stringify(deployment)};`,
      });
      if (options.storage) {
        await context.addInitScript({
          content: `if (!sessionStorage.getItem("rig-seeded")) { sessionStorage.setItem("rig-seeded", "1"); ${Object.entries(
            options.storage,
          )
            .map(([key, value]) => `localStorage.setItem(${JSON.stringify(key)}, ${JSON.stringify(value)});`)
            .join(" ")} }`,
        });
      }
      if (options.shell) {
        await context.addInitScript({ content: `(${stubSource.replace(/^[\s\S]*?(function installShellStub)/, "$1")})(${JSON.stringify(options.shell)});` });
      }
      await context.route(turnstileScriptPattern, (route) =>
        options.turnstile === "fail"
          ? route.abort("failed")
          : route.fulfill({ status: 200, contentType: "text/javascript", body: turnstileStub }),
      );
      const page = await context.newPage();
      await page.goto(`${server.origin}/`);
      await page.locator("#login-panel").waitFor();
      return { page, context };
    },
    async stop() {
      await Promise.all(contexts.map((context) => context.close().catch(() => {})));
      await Promise.all([browser.close(), service.stop(), server.stop()]);
    },
  };
}

// The rig of a test file: started before its first test and stopped after its last.
export function useRig(): PageRig {
  const rig = {} as PageRig;
  beforeAll(async () => {
    Object.assign(rig, await startRig());
  });
  afterAll(async () => {
    await rig.stop?.();
  });
  return rig;
}

// What the page asked of the shell stub.
export function stubCalls(page: Page, command?: string): Promise<StubCall[]> {
  return page.evaluate(
    (name) => (window as unknown as { __PELMO_STUB__: { calls: StubCall[] } }).__PELMO_STUB__.calls.filter((call) => !name || call.command === name),
    command,
  );
}

export function stubAnswer(page: Page, command: string, answer: StubAnswer | StubAnswer[]): Promise<void> {
  return page.evaluate(
    ([name, value]) => (window as unknown as { __PELMO_STUB__: { answer(c: unknown, a: unknown): void } }).__PELMO_STUB__.answer(name, value),
    [command, answer] as const,
  );
}

// Answers the calls of `command` that a {hold: true} answer kept open; yields how many there were.
export function stubRelease(page: Page, command: string, answer: { ok: unknown } | { err: unknown }): Promise<number> {
  return page.evaluate(
    ([name, value]) => (window as unknown as { __PELMO_STUB__: { release(c: unknown, a: unknown): number } }).__PELMO_STUB__.release(name, value),
    [command, answer] as const,
  );
}

export function stubEmit(page: Page, event: string, payload: unknown): Promise<number> {
  return page.evaluate(
    ([name, value]) => (window as unknown as { __PELMO_STUB__: { emit(e: unknown, p: unknown): number } }).__PELMO_STUB__.emit(name, value),
    [event, payload] as const,
  );
}

export function stubSend(page: Page, channelId: number, message: unknown): Promise<boolean> {
  return page.evaluate(
    ([id, value]) => (window as unknown as { __PELMO_STUB__: { send(i: unknown, m: unknown): boolean } }).__PELMO_STUB__.send(id, value),
    [channelId, message] as const,
  );
}

// Requests to the API, parsed bodies included.
export async function apiRequests(service: ServiceFixture, path?: string) {
  const all = await service.requests();
  return all
    .filter((request) => !path || request.path === path)
    .map((request) => ({ ...request, json: request.body ? (JSON.parse(request.body) as Record<string, unknown>) : null }));
}

// Screenshots kept as test artefacts.
export function artifactPath(name: string): string {
  const dir = process.env.PELMO_E2E_ARTIFACTS ?? join(repoRoot, "build/page-e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}
