// @vitest-environment node
// Builds the page as the shell embeds it and checks the document and the files it names.
import { mkdtempSync, readdirSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const ui = fileURLToPath(new URL("..", import.meta.url));
let out = "";
let html = "";

function listFiles(folder: string, prefix = ""): string[] {
  return readdirSync(join(folder, prefix), { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? listFiles(folder, `${prefix}${entry.name}/`) : [`/${prefix}${entry.name}`],
  );
}

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), "pelmo-page-"));
  // The test runner sets NODE_ENV to "test", which would make this a development build.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({
      root: ui,
      configFile: join(ui, "vite.config.ts"),
      mode: "production",
      logLevel: "silent",
      build: { outDir: out },
    });
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
  html = readFileSync(join(out, "index.html"), "utf8");
}, 60_000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

describe("built page document", () => {
  it("has the head elements in order and only the root element in the body", () => {
    expect(html.startsWith("<!doctype html>")).toBe(true);
    const { document } = new JSDOM(html).window;
    expect(document.documentElement.getAttribute("lang")).toBe("zh-CN");

    const head = Array.from(document.head.children).map((el) => [el.tagName.toLowerCase(), el]);
    expect(head.map(([tag]) => tag)).toEqual(["meta", "meta", "link", "title", "script", "link"]);
    const [charset, viewport, icon, title, script, stylesheet] = head.map(([, el]) => el as Element);
    expect(charset.getAttribute("charset")).toBe("UTF-8");
    expect(viewport.getAttribute("name")).toBe("viewport");
    expect(viewport.getAttribute("content")).toBe("width=device-width, initial-scale=1.0");
    expect(icon.getAttribute("rel")).toBe("icon");
    expect(icon.getAttribute("type")).toBe("image/png");
    expect(icon.getAttribute("href")).toBe("/assets/logo-palette.png");
    expect(title.textContent).toBe("岚栖 AI 助手");
    expect(script.getAttribute("type")).toBe("module");
    expect(script.hasAttribute("crossorigin")).toBe(true);
    expect(script.getAttribute("src")).toMatch(/^\/assets\/index-[\w-]{8}\.js$/);
    expect(stylesheet.getAttribute("rel")).toBe("stylesheet");
    expect(stylesheet.hasAttribute("crossorigin")).toBe(true);
    expect(stylesheet.getAttribute("href")).toMatch(/^\/assets\/index-[\w-]{8}\.css$/);

    expect(document.body.children).toHaveLength(1);
    const root = document.body.children[0];
    expect(root.tagName).toBe("DIV");
    expect(root.id).toBe("root");
    expect(root.childNodes).toHaveLength(0);
  });

  it("writes exactly the document, one script, one stylesheet and the three images", () => {
    const { document } = new JSDOM(html).window;
    const script = document.querySelector("script")!.getAttribute("src")!;
    const stylesheet = document.querySelector('link[rel="stylesheet"]')!.getAttribute("href")!;
    expect(listFiles(out).sort()).toEqual(
      [
        "/index.html",
        script,
        stylesheet,
        "/assets/logo-auth.png",
        "/assets/logo-nav.png",
        "/assets/logo-palette.png",
      ].sort(),
    );
  });

  it("names the sign-in image by the path it is served under", () => {
    const script = new JSDOM(html).window.document.querySelector("script")!.getAttribute("src")!;
    const bundle = readFileSync(join(out, script), "utf8");
    expect(bundle).toMatch(/["'`]\/assets\/logo-auth\.png["'`]/);
    expect(bundle).not.toContain("jsxDEV");
    expect(existsSync(join(out, "assets", "logo-auth.png"))).toBe(true);
  });
});
