// @vitest-environment node
// The stylesheet's behaviour, measured in a real browser engine: which panel and modal show, how
// the layout answers the window's width, and the component rules that the panels rely on.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const css = readFileSync(fileURLToPath(new URL("./styles.css", import.meta.url)), "utf8");

const longEmail = "a-very-long-customer-address-that-never-fits@example-company-with-a-long-name.com";

const signedIn = `
<main class="assistant-page-wrap">
  <section class="assistant-shell" id="shell">
    <aside class="assistant-sidebar" id="sidebar">
      <div class="assistant-sidebar-top">
        <div class="assistant-update-pill"><span class="assistant-update-label">发现新版本</span><button id="update-button">立即更新</button></div>
        <div class="assistant-user-card">
          <span class="assistant-user-avatar">A</span>
          <div class="assistant-user-meta">
            <span class="assistant-user-caption">当前账号</span>
            <span class="assistant-user-email" id="email">${longEmail}</span>
            <span class="assistant-user-pills"><span class="assistant-plan-pill" id="plan-pill">一个名字特别特别长的包月套餐名称</span><span class="assistant-status-pill">正常</span></span>
          </div>
        </div>
      </div>
      <nav class="assistant-nav"><button class="active">账户</button><button id="nav-scenes">使用场景</button></nav>
      <div class="assistant-sidebar-footer"><button class="sidebar-logout">退出登录</button></div>
    </aside>
    <section class="assistant-content" id="content">
      <div id="login-panel" class="assistant-panel"><div class="login-surface" id="login-surface"></div></div>
      <div id="setup-panel" class="assistant-panel">
        <div class="setup-hero" id="setup-hero"><div></div><div class="setup-summary-card"></div></div>
        <section class="setup-workspace" id="setup-workspace"><div class="setup-current-card"></div><div class="setup-timeline-card"><ol class="setup-list"><li class="active" id="setup-step"><span class="setup-step-badge">1</span><span>检测</span><span>进行中</span></li></ol></div></section>
        <div class="setup-download-panel"><div class="setup-download-track" id="track"><div id="bar" style="width: 0%"></div></div><div class="setup-download-stats" id="stats"><div></div><div></div><div></div><div></div></div></div>
      </div>
      <div id="account-panel" class="assistant-panel"><div class="metric-row" id="metrics"><div class="metric-card"></div><div class="metric-card"></div><div class="metric-card"></div></div></div>
      <div id="scenes-panel" class="assistant-panel">
        <div class="scene-toolbar"><div class="scene-tabs" id="tabs"><button class="active" id="tab-active">全部</button><button>写作</button></div></div>
        <div class="skill-grid scene-card-grid" id="scene-grid">
          ${[1, 2, 3, 4, 5, 6]
            .map(
              (n) => `<article class="scene-card scene-tone-${n}" id="scene-${n}"><div class="scene-card-cover" id="cover-${n}">写作</div>
              <div class="scene-card-body"><h3 id="title-${n}">${"一个非常非常长的场景标题".repeat(6)}</h3><p>说明</p></div>
              <div class="skill-foot scene-card-foot"><em class="scene-card-meta">10 岚点</em><div class="scenario-actions">
                <details class="scenario-detail" id="detail-${n}"><summary class="btn outline scenario-detail-trigger" id="trigger-${n}">查看详情</summary>
                <div class="scenario-detail-panel" id="popover-${n}">适合用户</div></details></div></div></article>`,
            )
            .join("")}
        </div>
      </div>
      <div id="recharge-panel" class="assistant-panel">
        <div class="pricing-block"><div class="pelmo-plan-grid" id="plan-grid"><div class="pelmo-plan-card" id="plan-card"><span class="pelmo-plan-price">¥1</span></div><div class="pelmo-plan-card"></div></div></div>
        <div class="pelmo-recharge-pack-grid" id="pack-grid"><div class="pelmo-recharge-pack-card"></div><div class="pelmo-recharge-pack-card"></div><div class="pelmo-recharge-pack-card"></div></div>
      </div>
      <div id="support-panel" class="assistant-panel">
        <div class="help-search" id="help-search"><input /></div>
        <div class="help-layout" id="help-layout">
          <div><div class="faq-card" id="faq-card"><details id="faq"><summary id="faq-summary">问题<span class="faq-chevron" id="chevron">⌄</span></summary><p>回答</p></details></div>
          <div class="guide-grid" id="guide-grid"><button class="guide-card"></button><button class="guide-card"></button></div></div>
          <aside class="wechat-support-card"></aside>
        </div>
      </div>
      <div class="modal-mask" id="mask"><div class="modal-card"><button class="modal-close">×</button></div></div>
      <div class="modal-mask setup-manual-modal" id="manual-mask"><div class="modal-card setup-manual-card" id="manual-card"></div></div>
    </section>
  </section>
</main>`;

const signedOut = `
<main class="assistant-page-wrap logged-out" id="wrap">
  <section class="assistant-shell logged-out" id="shell">
    <section class="assistant-content">
      <div id="login-panel" class="assistant-panel active">
        <div class="login-surface" id="login-surface">
          <div class="login-brand-block" id="brand"><img alt="" id="brand-image" src="data:image/svg+xml,${encodeURIComponent(
            '<svg xmlns="http://www.w3.org/2000/svg" width="844" height="1000"><rect width="844" height="1000" fill="red"/></svg>',
          )}" /><h1>岚栖 AI</h1></div>
          <form class="login-form" id="form">
            <label class="auth-field">邮箱地址<input type="email" id="email-input" /></label>
            <div class="auth-code-row" id="code-row"><input type="text" /><button type="button" class="auth-code-button" id="code-button">发送验证码</button></div>
            <div class="turnstile-widget" id="turnstile"><div></div></div>
            <button type="submit" class="btn primary auth-submit" id="submit">登录</button>
            <p class="auth-status" role="status" id="status"></p>
          </form>
        </div>
      </div>
    </section>
  </section>
</main>`;

let browser: Browser;
let page: Page;

beforeAll(async () => {
  browser = await chromium.launch({
    executablePath: process.env.PELMO_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  page = await browser.newPage();
}, 60_000);

afterAll(async () => {
  await browser?.close();
});

async function show(markup: string, width = 1180, height = 880) {
  await page.mouse.move(0, 0);
  await page.setViewportSize({ width, height });
  await page.setContent(`<!doctype html><html><head><style>${css}</style></head><body>${markup}</body></html>`);
}

// Ends running transitions and animations so the end state can be read.
async function settle() {
  await page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
}

function style(selector: string, property: string) {
  return page.$eval(selector, (el, name) => getComputedStyle(el).getPropertyValue(name), property);
}

function rect(selector: string) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
  });
}

function columns(selector: string) {
  return page.$eval(selector, (el) => getComputedStyle(el).gridTemplateColumns.split(" ").map((track) => parseFloat(track)));
}

async function showPanel(id: string) {
  await show(signedIn);
  await activate(id);
}

function activate(id: string | null) {
  return page.evaluate((active) => {
    for (const panel of document.querySelectorAll(".assistant-panel")) panel.classList.toggle("active", panel.id === active);
  }, id);
}

describe("panel switching", () => {
  it("shows nothing in the content column while no panel is active", async () => {
    await show(signedIn);
    await activate(null);
    const shown = await page.$$eval(".assistant-panel", (panels) => panels.filter((p) => getComputedStyle(p).display !== "none").length);
    expect(shown).toBe(0);
    expect(await page.$eval("#content", (el) => el.scrollHeight)).toBeLessThanOrEqual(880);
    expect(await page.$eval("#content", (el) => (el.children[0] as HTMLElement).offsetHeight)).toBe(0);
  });

  it.each(["login-panel", "setup-panel", "account-panel", "scenes-panel", "recharge-panel", "support-panel"])(
    "shows only %s as a block when it alone is active",
    async (id) => {
      await show(signedIn);
      await activate(id);
      const displays = await page.$$eval(".assistant-panel", (panels) =>
        panels.map((p) => [p.id, getComputedStyle(p).display]),
      );
      expect(displays).toEqual(displays.map(([panel]) => [panel, panel === id ? "block" : "none"]));
    },
  );

  it("fades a panel in over 0.22 s from 6 px lower, again each time it becomes active", async () => {
    await show(signedIn);
    for (const id of ["account-panel", "scenes-panel", "account-panel"]) {
      await activate(id);
      const timing = await page.$eval(`#${id}`, (el) => {
        const animations = el.getAnimations();
        const animation = animations[0] as CSSAnimation;
        animation.pause();
        animation.currentTime = 0;
        const start = getComputedStyle(el);
        const first = { opacity: start.opacity, transform: start.transform };
        return {
          count: animations.length,
          name: animation.animationName,
          duration: animation.effect!.getTiming().duration,
          fill: animation.effect!.getTiming().fill,
          first,
        };
      });
      expect(timing).toEqual({
        count: 1,
        name: "assistant-panel-in",
        duration: 220,
        fill: "both",
        first: { opacity: "0", transform: "matrix(1, 0, 0, 1, 0, 6)" },
      });
    }
    await settle();
    expect(await style("#account-panel", "opacity")).toBe("1");
    expect(await style("#account-panel", "transform")).toBe("matrix(1, 0, 0, 1, 0, 0)");
  });
});

describe("modal backdrops", () => {
  it("takes no space and catches no clicks without active", async () => {
    await showPanel("account-panel");
    expect(await style("#mask", "display")).toBe("none");
    expect(await rect("#mask")).toMatchObject({ width: 0, height: 0 });
    const hit = await page.evaluate(() => document.elementFromPoint(600, 440)?.closest(".modal-mask") ?? null);
    expect(hit).toBeNull();
  });

  it("covers the whole window above the page with active", async () => {
    await show(signedIn);
    await page.$eval("#mask", (el) => el.classList.add("active"));
    expect(await rect("#mask")).toMatchObject({ left: 0, top: 0, width: 1180, height: 880 });
    expect(await style("#mask", "z-index")).toBe("40");
    const hit = await page.evaluate(() => document.elementFromPoint(20, 20)?.closest(".modal-mask")?.id ?? null);
    expect(hit).toBe("mask");
  });

  it("lifts the manual-install dialog above other modals and widens its card", async () => {
    await show(signedIn);
    await page.$eval("#manual-mask", (el) => el.classList.add("active"));
    expect(await style("#manual-mask", "z-index")).toBe("90");
    expect((await rect("#manual-card")).width).toBe(520);
    await page.setViewportSize({ width: 500, height: 700 });
    // 100 % of the backdrop's content box: the window less 20 px padding on each side.
    expect((await rect("#manual-card")).width).toBe(460);
  });
});

describe("breakpoints", () => {
  // width, panel padding, signed-in columns, sidebar border, scene columns, plan, pack, help,
  // guide columns, setup badge column, FAQ padding, FAQ question size
  const table: [number, string, number[], string, number, number, number, number, number, number, string, string][] = [
    [1180, "34px", [240, 940], "right", 3, 2, 3, 2, 2, 40, "28px 30px", "17px"],
    [981, "34px", [240, 741], "right", 3, 2, 3, 2, 2, 40, "28px 30px", "17px"],
    [980, "18px", [240, 740], "right", 1, 1, 1, 1, 2, 34, "28px 30px", "17px"],
    [761, "18px", [240, 521], "right", 1, 1, 1, 1, 2, 34, "28px 30px", "17px"],
    [760, "18px", [760], "bottom", 1, 1, 1, 1, 1, 34, "24px 20px", "20px"],
  ];

  it.each(table)(
    "at %i px the panels pad %s",
    async (width, padding, shell, border, scenes, plans, packs, help, guides, badge, faqPadding, faqSize) => {
      await show(signedIn, width);
      await activate("scenes-panel");
      expect(await style("#scenes-panel", "padding-top")).toBe(padding);
      expect(await style("#scenes-panel", "padding-left")).toBe(padding);
      expect(await columns("#shell")).toEqual(shell);
      const sidebarBorder = await page.$eval("#sidebar", (el) => {
        const s = getComputedStyle(el);
        return { right: s.borderRightWidth, bottom: s.borderBottomWidth };
      });
      expect(sidebarBorder).toEqual(border === "right" ? { right: "1px", bottom: "0px" } : { right: "0px", bottom: "1px" });
      if (border === "bottom") {
        const [sidebar, content] = [await rect("#sidebar"), await rect("#content")];
        expect(content.top).toBeGreaterThanOrEqual(sidebar.bottom);
        // Stacked, the sidebar is only as high as what it holds: its footer, 26 px padding, 1 px border.
        const footer = await rect(".assistant-sidebar-footer");
        expect(sidebar.bottom - footer.bottom).toBeCloseTo(27, 0);
      }
      const grids: [string, string, number][] = [
        ["scenes-panel", "#scene-grid", scenes],
        ["recharge-panel", "#plan-grid", plans],
        ["recharge-panel", "#pack-grid", packs],
        ["account-panel", "#metrics", scenes],
        ["setup-panel", "#setup-hero", plans],
        ["setup-panel", "#setup-workspace", plans],
        ["setup-panel", "#stats", scenes === 3 ? 4 : 1],
        ["support-panel", "#help-layout", help],
        ["support-panel", "#guide-grid", guides],
      ];
      for (const [panel, grid, count] of grids) {
        await activate(panel);
        expect([grid, (await columns(grid)).length]).toEqual([grid, count]);
      }
      await activate("support-panel");
      if (help === 2) expect((await columns("#help-layout"))[1]).toBe(292);
      await activate("setup-panel");
      expect((await columns("#setup-step"))[0]).toBe(badge);
      await activate("support-panel");
      expect(await style("#faq-card", "padding")).toBe(faqPadding);
      expect(await style("#faq-summary", "font-size")).toBe(faqSize);
      expect(await style("#help-search", "margin-bottom")).toBe("34px");
    },
  );

  // width, sign-in columns, card minimum height, brand block minimum height and padding,
  // form width and vertical padding
  const signIn: [number, number, string, string, string, number, string][] = [
    [1180, 2, "720px", "auto", "56px 34px", 440, "74px"],
    [981, 2, "720px", "auto", "56px 34px", 440, "74px"],
    [980, 2, "0px", "360px", "34px 24px", -48, "42px"],
    [761, 2, "0px", "360px", "34px 24px", -48, "42px"],
    [760, 1, "0px", "360px", "34px 24px", -48, "42px"],
  ];

  it.each(signIn)(
    "at %i px the sign-in surface has %i columns",
    async (width, count, cardMin, brandMin, brandPadding, formWidth, formPadding) => {
      await show(signedOut, width);
      const surface = await columns("#login-surface");
      expect(surface.length).toBe(count);
      expect(await style("#shell", "min-height")).toBe(cardMin);
      expect(await style("#login-surface", "min-height")).toBe(cardMin);
      expect(await style("#brand", "min-height")).toBe(brandMin);
      expect(await style("#brand", "padding")).toBe(brandPadding);
      expect(await style("#form", "padding-top")).toBe(formPadding);
      const column = count === 2 ? surface[1] : surface[0];
      const expected = formWidth > 0 ? Math.min(formWidth, column - 48) : column + formWidth;
      expect((await rect("#form")).width).toBeCloseTo(expected, 0);
      if (count === 2) expect(surface[0]).toBeCloseTo(Math.max(360, 0.42 * (surface[0] + surface[1])), 0);
    },
  );

  it("centres the signed-out card at most 1120 px wide", async () => {
    await show(signedOut, 1920, 1080);
    const card = await rect("#shell");
    expect(card.width).toBe(1120);
    expect(card.left).toBeCloseTo((1920 - 1120) / 2, 0);
    expect(await style("#shell", "border-radius")).toBe("8px");
  });
});

describe("sidebar", () => {
  it("cuts a long e-mail with an ellipsis and keeps its 240 px column", async () => {
    await show(signedIn);
    expect((await rect("#sidebar")).width).toBe(240);
    const email = await page.$eval("#email", (el) => ({
      overflow: getComputedStyle(el).textOverflow,
      cut: el.scrollWidth > el.clientWidth,
    }));
    expect(email).toEqual({ overflow: "ellipsis", cut: true });
    expect((await rect("#plan-pill")).width).toBeLessThanOrEqual(112);
  });

  it("shifts a navigation button 1 px right on hover", async () => {
    await show(signedIn);
    await page.hover("#nav-scenes");
    await settle();
    expect(await style("#nav-scenes", "transform")).toBe("matrix(1, 0, 0, 1, 1, 0)");
  });

  it("dims the update button while it is disabled", async () => {
    await show(signedIn);
    expect(await style("#update-button", "opacity")).toBe("1");
    await page.$eval("#update-button", (el) => el.setAttribute("disabled", ""));
    await settle();
    expect(await style("#update-button", "opacity")).toBe("0.72");
  });
});

describe("sign-in form", () => {
  it("turns an input white with a ring while it has the focus", async () => {
    await show(signedOut);
    expect(await style("#email-input", "height")).toBe("48px");
    expect(await style("#email-input", "background-color")).toBe("rgb(243, 241, 241)");
    await page.focus("#email-input");
    await settle();
    expect(await style("#email-input", "background-color")).toBe("rgb(255, 255, 255)");
    expect(await style("#email-input", "box-shadow")).toBe("rgba(255, 60, 64, 0.08) 0px 0px 0px 4px");
  });

  it("fits the brand image into a 72 px box with 10 px padding", async () => {
    await show(signedOut);
    await page.waitForFunction(() => (document.getElementById("brand-image") as HTMLImageElement).complete);
    // The panel slides in; its sizes are read where it comes to rest.
    await settle();
    expect(await rect("#brand-image")).toMatchObject({ width: 72, height: 72 });
    expect(await style("#brand-image", "padding")).toBe("10px");
    expect(await style("#brand-image", "object-fit")).toBe("contain");
  });

  it("keeps room for the human check, the code button and an empty status line", async () => {
    await show(signedOut);
    await settle();
    expect((await rect("#turnstile")).height).toBeGreaterThanOrEqual(65);
    expect((await rect("#code-button")).width).toBe(112);
    expect((await rect("#submit")).height).toBe(54);
    expect((await rect("#status")).height).toBe(18);
  });
});

describe("setup", () => {
  it.each([
    ["0%", 10],
    ["50%", null],
  ])("draws a %s download bar", async (width, least) => {
    await showPanel("setup-panel");
    await page.$eval("#bar", (el, w) => ((el as HTMLElement).style.width = w), width);
    await settle();
    const [bar, track] = [await rect("#bar"), await rect("#track")];
    expect(track.height).toBe(16);
    if (least !== null) expect(bar.width).toBe(least);
    else expect(bar.width).toBeCloseTo(track.width / 2, 0);
    expect(await style("#bar", "transition-duration")).toBe("0.22s");
  });
});

describe("scenes", () => {
  const tones = ["#f2adb9", "#fb7258", "#e5a29a", "#fe5f8f", "#f9905e", "#fd4a68"];

  it.each(tones.map((end, i) => [i + 1, end] as const))("gives tone %i a cover ending in %s", async (tone, end) => {
    await showPanel("scenes-panel");
    const rgb = end.match(/\w\w/g)!.map((hex) => parseInt(hex, 16));
    const image = await style(`#cover-${tone}`, "background-image");
    expect(image).toContain("linear-gradient(135deg");
    expect(image).toContain(`rgb(${rgb.join(", ")})`);
  });

  it("cuts titles after two lines and lifts a card 2 px on hover", async () => {
    await showPanel("scenes-panel");
    const title = await page.$eval("#title-1", (el) => ({
      height: el.getBoundingClientRect().height,
      line: parseFloat(getComputedStyle(el).lineHeight),
      full: el.scrollHeight,
    }));
    expect(title.height).toBeLessThanOrEqual(2 * title.line + 1);
    expect(title.full).toBeGreaterThan(title.height);
    await page.hover("#scene-2");
    await settle();
    expect(await style("#scene-2", "transform")).toBe("matrix(1, 0, 0, 1, 0, -2)");
  });

  it("opens the details popover above its trigger, right-aligned, 10 px away", async () => {
    await showPanel("scenes-panel");
    await page.$eval("#detail-5", (el) => el.setAttribute("open", ""));
    await settle();
    const [panel, trigger] = [await rect("#popover-5"), await rect("#trigger-5")];
    expect(panel.bottom).toBeCloseTo(trigger.top - 10, 0);
    expect(panel.right).toBeCloseTo(trigger.right, 0);
    expect(panel.width).toBe(310);
    expect(await style("#popover-5", "z-index")).toBe("10");
  });

  it("lets the tabs scroll sideways without a scroll bar and underlines the active one", async () => {
    await showPanel("scenes-panel");
    expect(await style("#tabs", "overflow-x")).toBe("auto");
    expect(await style("#tabs", "scrollbar-width")).toBe("none");
    expect(await style("#tab-active", "border-bottom")).toBe("2px solid rgb(224, 0, 18)");
  });
});

describe("plans and help", () => {
  it("falls back for the plan card colours that no token defines", async () => {
    await showPanel("recharge-panel");
    expect(await style("#plan-card", "background-color")).toBe("rgba(255, 255, 255, 0.94)");
    expect(await style("#plan-card", "border-top-color")).toBe("rgba(255, 60, 64, 0.32)");
    expect(await style("#plan-card", "min-height")).toBe("360px");
    expect(await page.$eval(".pelmo-plan-price", (el) => getComputedStyle(el).fontSize)).toBe("24px");
  });

  it("turns the FAQ chevron over when the entry is open", async () => {
    await showPanel("support-panel");
    expect(await style("#chevron", "transform")).toBe("none");
    await page.$eval("#faq", (el) => el.setAttribute("open", ""));
    await settle();
    const turned = await page.$eval("#chevron", (el) => {
      const matrix = new DOMMatrix(getComputedStyle(el).transform);
      return { a: matrix.a, d: matrix.d, display: getComputedStyle(el).display };
    });
    // A transform has no effect on an inline box.
    expect(turned.display).not.toBe("inline");
    expect(turned.a).toBeCloseTo(-1, 5);
    expect(turned.d).toBeCloseTo(-1, 5);
  });
});
