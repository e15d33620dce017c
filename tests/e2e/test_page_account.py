"""The account, help and update screens of the page in the real program: what the copy buttons
put on the desktop's clipboard, read back outside the page, and the self-update from the pill
against a local manifest signed with a test key."""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from fixtures import Keyring, Service, desktop_clipboard  # noqa: E402
from test_updater import UpdateFixture  # noqa: E402

ASSISTANT = os.environ.get("PELMO_ASSISTANT_PATH", "")
ARTIFACTS = os.environ.get("PELMO_E2E_ARTIFACTS", tempfile.gettempdir())
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the W3C key of an element reference

EMAIL = "wang@pelmo.test"
PASSWORD = "secret-1"


class Page:
    """The page in the driven window: elements found by CSS selector, clicked and typed into as
    a user would."""

    def __init__(self, session):
        self.session = session

    def find(self, selector, timeout=15):
        def found():
            try:
                return self.session.request("POST", "/element", {"using": "css selector", "value": selector})[ELEMENT]
            except webdriver.WebDriverError:
                return None
        return webdriver.wait_until(found, timeout, f"an element {selector}", interval=0.1)

    def click(self, selector):
        element = self.find(selector)
        # The document scrolls smoothly, and a driver's click does not wait for a smooth scroll.
        self.session.execute("arguments[0].scrollIntoView({block: 'center', behavior: 'instant'});", {ELEMENT: element})
        self.session.request("POST", f"/element/{element}/click", {})

    def type(self, selector, text):
        self.session.request("POST", f"/element/{self.find(selector)}/value", {"text": text})

    def text(self, selector):
        return self.session.execute("const e = document.querySelector(arguments[0]); return e && e.textContent;", selector)

    def wait_text(self, selector, expected, timeout=15):
        webdriver.wait_until(lambda: self.text(selector) == expected, timeout,
                             f"{selector} to read {expected!r} (reads {self.text(selector)!r})", interval=0.1)

    def sign_in(self):
        self.session.wait_for_page()
        self.type("#login-panel input[name=email]", EMAIL)
        self.type("#login-panel input[name=password]", PASSWORD)
        self.click(".auth-submit")
        self.find("#account-panel.active")

    def open_panel(self, label, panel_id):
        buttons = self.session.execute(
            "return Array.from(document.querySelectorAll('.assistant-nav button')).map(b => b.textContent);")
        index = next(i for i, text in enumerate(buttons) if text.endswith(label))
        self.click(f".assistant-nav button:nth-child({index + 1})")
        self.find(f"#{panel_id}.active")
        # The panel fades in; until it has, its buttons do not take clicks.
        self.session.execute_async("const done = arguments[0];"
                                   "Promise.all(document.getAnimations().map(a => a.finished)).then(() => done(true));")


class AccountWindowTest(UpdateFixture, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.keyring = Keyring()
        self.service = Service()
        self.service.control("/users", {"email": EMAIL, "password": PASSWORD})

    def tearDown(self):
        self.service.stop()
        self.keyring.stop()
        super().tearDown()

    def program(self):
        return webdriver.Program(ASSISTANT, env={**self.update_env(), "DBUS_SESSION_BUS_ADDRESS": self.keyring.address,
                                                 "PELMO_E2E_API_BASE_URL": self.service.api_base_url})

    def test_copy_buttons_put_the_key_and_the_masked_diagnostics_on_the_clipboard(self):
        with self.program() as program:
            page = Page(program.session)
            page.sign_in()
            # A slow answer: the key arrives well after the click's allowance to write has lapsed.
            self.service.control("/script", {"method": "POST", "path": "/account/api-key/ensure", "delayMs": 2500,
                                             "body": {"baseUrl": "https://api.pelmo.example/v1", "copyText": "apikey：sk-slow\r\n"}})
            page.click("#account-panel .connected-card .btn.outline")
            page.wait_text("#account-panel .api-key-copy-note", "已复制")
            self.assertEqual(desktop_clipboard(program.xvfb.display), "baseurl：https://api.pelmo.example/v1\napikey：sk-slow")
            # The fixture's own answer this time.
            key = "sk-pelmo-" + EMAIL.encode().hex()[:12]
            page.click("#account-panel .connected-card .btn.outline")
            webdriver.wait_until(lambda: desktop_clipboard(program.xvfb.display)
                                 == f"baseurl：https://api.pelmo.example/v1\napikey：{key}", 15, "the second copy")

            page.open_panel("帮助中心", "support-panel")
            page.click(".support-diagnostics > .btn.ghost")
            start = program.session.execute("return document.querySelector('.diagnostics-panel textarea').value;")
            enter = "\ue007"  # the driver's Enter key: a line break in the text area
            page.type(".diagnostics-panel textarea", f"{enter}Authorization: Bearer  abc.def{enter}{enter}")
            page.click(".support-diagnostics .diagnostics-card .btn")
            page.wait_text(".support-diagnostics .status-line", "已复制脱敏诊断信息，可直接发给客服。")
            self.assertEqual(desktop_clipboard(program.xvfb.display), start + "\nAuthorization: Bearer  [REDACTED]")
            version = program.session.invoke("plugin:app|version")[1]
            self.assertRegex(start, rf"^系统版本=.+\n应用版本={re.escape(version)}\nCodex 状态=待初始化$")
            os.makedirs(ARTIFACTS, exist_ok=True)
            program.session.screenshot(os.path.join(ARTIFACTS, "window-support-diagnostics.png"))

    def test_summaries_are_read_by_what_the_page_shows_and_a_malformed_one_leaves_a_usable_page(self):
        full = {"userId": "user-1", "email": EMAIL, "planName": "专业版", "planExpiresAt": "2027-01-31T00:00:00Z",
                "availablePelPoints": 1200, "status": "active"}
        malformed = {"userId": 7, "email": None, "planName": {"name": "专业版"}, "planExpiresAt": "2027-01-31T00:00:00Z",
                     "availablePelPoints": "1200", "status": ["active"]}
        os.makedirs(ARTIFACTS, exist_ok=True)
        with self.program() as program:
            page = Page(program.session)
            program.session.wait_for_page()
            page.type("#login-panel input[name=email]", EMAIL)
            page.type("#login-panel input[name=password]", PASSWORD)

            # A summary holding only the e-mail and the status.
            self.service.control("/script", {"method": "GET", "path": "/account/summary",
                                             "body": {"email": EMAIL, "status": "active"}})
            page.click(".auth-submit")
            page.find("#account-panel.active")
            page.wait_text("#account-panel .scene-status", "登录成功")
            self.assertEqual(page.text(".assistant-user-email"), EMAIL)
            self.assertEqual(page.text("#account-panel .metric-card-balance .metric-value"), "0 岚点")
            self.assertEqual(page.text("#account-panel .metric-card:nth-child(2) .metric-value"), "登录后显示")
            self.assertEqual(page.text(".assistant-plan-pill"), "登录后显示")
            program.session.screenshot(os.path.join(ARTIFACTS, "window-summary-email-and-status.png"))

            # A numeric user id: signed in as usual.
            page.click(".sidebar-logout")
            page.wait_text("#login-panel.active .auth-status", "已退出登录")
            self.service.control("/script", {"method": "GET", "path": "/account/summary", "body": {**full, "userId": 7}})
            page.type("#login-panel input[name=password]", PASSWORD)
            page.click(".auth-submit")
            page.wait_text("#account-panel.active .scene-status", "登录成功")
            self.assertEqual(page.text("#account-panel .metric-card-balance .metric-value"), "1,200 岚点")
            self.assertEqual(page.text(".assistant-plan-pill"), "专业版")
            program.session.screenshot(os.path.join(ARTIFACTS, "window-summary-numeric-user.png"))

            # Last round's malformed summary in a refresh: what does not fit shows as absent, and
            # the page goes on working.
            self.service.control("/script", {"method": "GET", "path": "/account/summary", "body": malformed})
            page.click(".metric-refresh-button")
            page.wait_text("#account-panel .scene-status", "账户信息已更新")
            self.assertEqual(page.text(".assistant-user-email"), "尚未登录")
            self.assertEqual(page.text(".assistant-user-avatar"), "P")
            self.assertEqual(page.text(".assistant-plan-pill"), "登录后显示")
            self.assertEqual(page.text(".assistant-status-pill"), "待登录")
            self.assertEqual(page.text("#account-panel .metric-card-balance .metric-value"), "0 岚点")
            # Drawn before it is kept: the refresh's answer changed the page a moment ago.
            program.session.execute_async("const done = arguments[0];"
                                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
            program.session.screenshot(os.path.join(ARTIFACTS, "window-malformed-summary-refresh.png"))
            page.open_panel("套餐与充值", "recharge-panel")
            page.click("#recharge-panel .pelmo-plan-action")
            page.find("#login-panel.active")
            page.wait_text("#login-panel .auth-status", "请先登录账号，再继续购买或充值")

            # At a sign-in too: signed in, not active, the page usable.
            page.click(".sidebar-logout")
            page.wait_text("#login-panel.active .auth-status", "请登录账号")
            self.service.control("/script", {"method": "GET", "path": "/account/summary", "body": malformed})
            # A logout without an e-mail keeps the session and the form as they were.
            page.click(".auth-submit")
            page.wait_text("#account-panel.active .scene-status", "账号暂不可用，请检查套餐或联系客服")
            self.assertEqual(page.text(".assistant-user-email"), "尚未登录")
            program.session.screenshot(os.path.join(ARTIFACTS, "window-malformed-summary-sign-in.png"))
            page.open_panel("帮助中心", "support-panel")
            self.assertIsNotNone(page.find("#support-panel.active .support-diagnostics"))

    def test_a_panel_chosen_after_scrolling_another_opens_at_its_top(self):
        with self.program() as program:
            session = program.session
            page = Page(session)
            session.set_window_rect(width=1180, height=880)
            page.sign_in()
            page.open_panel("帮助中心", "support-panel")
            page.click(".support-diagnostics > .btn.ghost")
            page.find(".diagnostics-panel")
            plans = ".assistant-nav button:nth-child(3)"
            self.assertTrue(page.text(plans).endswith("套餐与充值"))
            # The help centre scrolled down as far as the plans entry still shows at the top.
            scrolled = session.execute(
                "const top = document.querySelector(arguments[0]).getBoundingClientRect().top + window.scrollY;"
                "window.scrollTo({top: top - 8, behavior: 'instant'}); return window.scrollY;", plans)
            self.assertGreater(scrolled, 200)
            os.makedirs(ARTIFACTS, exist_ok=True)
            session.screenshot(os.path.join(ARTIFACTS, "window-scrolled-help-1180x880.png"))

            session.click(plans)  # the driver's own click: the entry is in sight, nothing scrolls first
            page.find("#recharge-panel.active")
            self.assertEqual(session.execute("return window.scrollY;"), 0)
            heading = session.execute(
                "const r = document.querySelector('#recharge-panel h1, #recharge-panel h2').getBoundingClientRect();"
                "return [r.top, r.bottom, window.innerHeight];")
            self.assertGreaterEqual(heading[0], 0)
            self.assertLess(heading[1], heading[2])
            # The plans panel is itself taller than the window: it could have opened scrolled.
            self.assertGreater(session.execute("return document.documentElement.scrollHeight - window.innerHeight;"), scrolled)
            session.screenshot(os.path.join(ARTIFACTS, "window-plans-after-scrolled-help-1180x880.png"))

    def test_the_pill_downloads_with_progress_starts_the_verified_package_and_the_program_ends(self):
        self.offer("1.2.0", self.signature("project"))
        self.server.paced["/pelmo/package.sh"] = 20
        with self.program() as program:
            page = Page(program.session)
            page.sign_in()
            button = ".assistant-update-pill button"
            page.wait_text(button, "立即更新")
            program.session.screenshot(os.path.join(ARTIFACTS, "window-update-pill.png"))
            page.click(button)
            labels = []

            def ended():
                try:
                    label = page.text(button)
                except (OSError, webdriver.WebDriverError):
                    return True  # the window is gone
                if label is not None and (not labels or labels[-1] != label):
                    labels.append(label)
                return os.path.exists(program.exit_file)

            webdriver.wait_until(ended, 60, "the update to end the program", interval=0.05)
            self.assertEqual(program.exit_code(), 0)
            webdriver.wait_until(lambda: os.path.exists(self.marker), 10, "the package to run")
            percents = [int(label[len("更新中 "):-1]) for label in labels if label.startswith("更新中 ")]
            self.assertTrue(any(0 < n < 100 for n in percents), labels)
            self.assertEqual(percents, sorted(percents), labels)

    def test_a_package_with_a_bad_signature_fails_and_the_pill_offers_it_again(self):
        self.offer("1.2.0", self.signature("other"))
        with self.program() as program:
            page = Page(program.session)
            page.sign_in()
            button = ".assistant-update-pill button"
            page.wait_text(button, "立即更新")
            page.click(button)
            page.wait_text("#account-panel .scene-status", "更新失败，请稍后重试", timeout=30)
            page.wait_text(button, "立即更新")
            self.assertFalse(os.path.exists(self.marker))
            self.assertTrue(program.session.execute("return !document.querySelector(arguments[0]).disabled;", button))


if __name__ == "__main__":
    unittest.main()
