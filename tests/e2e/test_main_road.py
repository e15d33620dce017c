"""The main road in the real program, as a customer meets it, in one run: register and sign in,
a restart with the stored token, the setup wizard, the launch through the relay, a scene install
and the copy buttons, the self-update, and sign-out with and without a remembered password.

Every outside party is a local fixture: the service fixture, the test kit's relay with its TLS
target, an installer server, an update manifest and a package signed with a test key; the user's
profile (HOME, LOCALAPPDATA, temporary folder), the keyring and the fake Windows programs are
throw-away. Each step keeps a screenshot, and a failure names its step."""

import contextlib
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from fixtures import Keyring, Service, desktop_clipboard  # noqa: E402
from test_page_account import Page  # noqa: E402
from test_setup import (TUNNELED_HOST, CodexSetupSteps, InstallerServer, Machine, Relay, click,  # noqa: E402
                        paste_diagnostics, text_of, wait_for)
from test_updater import UpdateFixture  # noqa: E402

ASSISTANT = os.environ.get("PELMO_ASSISTANT_PATH", "")
ARTIFACTS = os.environ.get("PELMO_E2E_ARTIFACTS", tempfile.gettempdir())

EMAIL = "zhao@pelmo.test"
PASSWORD = "road-secret-7"
MASK = "\u2022" * 8
UPDATE_PILL = ".assistant-update-pill button"


class StepFailed(AssertionError):
    pass


class MainRoadTest(CodexSetupSteps, UpdateFixture, unittest.TestCase):
    def setUp(self):
        super().setUp()
        # The screenshots left are this run's alone.
        for name in os.listdir(ARTIFACTS) if os.path.isdir(ARTIFACTS) else []:
            if name.startswith("window-road-"):
                os.remove(os.path.join(ARTIFACTS, name))
        self.machine = Machine()
        self.keyring = Keyring()
        self.payload = os.urandom(2 * 1024 * 1024)
        self.installer = InstallerServer(self.payload, seconds=3.0)
        self.service = Service()
        self.service.control("/settings", {"email_verify_enabled": True})
        self.offer_codex_setup()
        self.relay = Relay()
        self.server.routes["/pelmo/latest.json"] = (204, b"")  # no update until step 6
        self.session = None

    def tearDown(self):
        self.relay.stop()
        self.service.stop()
        self.installer.stop()
        self.keyring.stop()
        self.machine.remove()
        super().tearDown()

    # --- the harness ---------------------------------------------------------------------------

    def program(self):
        env = {**self.update_env(), **self.machine.env(self.service, self.relay, self.keyring)}
        return webdriver.Program(ASSISTANT, home=self.machine.home, env=env, timeout=60)

    @contextlib.contextmanager
    def started(self):
        """The program running with the page rendered; `self.session` drives it meanwhile."""
        with self.program() as program:
            self.session = program.session
            self.session.wait_for_page()
            try:
                yield program
            finally:
                self.session = None

    @contextlib.contextmanager
    def step(self, number, title):
        try:
            yield
        except Exception as error:
            if self.session is not None:
                with contextlib.suppress(Exception):
                    self.screenshot(f"{number}-failed")
            raise StepFailed(f"step {number} ({title}) failed: {type(error).__name__}: {error}") from error
        if self.session is not None:
            self.screenshot(f"{number}-{title.replace(' ', '-')}")

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.session.screenshot(os.path.join(ARTIFACTS, f"window-road-{name}.png"))

    def files_holding(self, secret):
        """Every file of the user's profile that holds `secret` (the keyring keeps its own folder)."""
        found = []
        for folder, _, names in os.walk(self.machine.root):
            for name in names:
                path = os.path.join(folder, name)
                if not os.path.isfile(path):
                    continue  # sockets and pipes hold nothing to read
                with contextlib.suppress(OSError), open(path, "rb") as f:
                    if secret.encode() in f.read():
                        found.append(os.path.relpath(path, self.machine.root))
        return found

    def close_window(self, program):
        self.session.close_window()
        self.assertEqual(program.exit_code(), 0)

    # --- the road --------------------------------------------------------------------------------

    def test_a_customer_signs_up_sets_up_codex_launches_it_updates_and_signs_out(self):
        with self.started() as program:
            page = Page(self.session)
            with self.step(1, "registered"):
                self.register(page)
            with self.step(1, "remembered sign-in"):
                token = self.sign_in_remembering(page)
            self.close_window(program)

        with self.started() as program:
            page = Page(self.session)
            with self.step(2, "stored token"):
                self.sign_in_with_stored_token(page, token)
            with self.step(3, "setup wizard"):
                self.set_up_codex_through_the_wizard(self.session, "window-road-3-{}.png")
            with self.step(4, "launch through the relay"):
                self.launch_through_proxy(self.session, self.relay)
            with self.step(5, "scene install"):
                self.install_a_scene()
            with self.step(5, "copies"):
                self.copy_key_and_diagnostics(page, program.xvfb.display)
            with self.step(6, "update"):
                self.update(page, program)

        self.server.routes["/pelmo/latest.json"] = (204, b"")
        with self.started() as program:
            page = Page(self.session)
            with self.step(7, "sign-outs"):
                self.sign_out_keeps_and_then_clears_the_token(page, token)
            self.close_window(program)

        seen = self.relay.stop()
        self.assertEqual([s["authorization"] for s in seen["sessions"]], [f"Bearer {token}"])
        self.assertEqual(seen["tunnels"], [{"targetHost": TUNNELED_HOST, "targetPort": "443"}])

    def register(self, page):
        page.click(".auth-switch button")
        page.wait_text(".login-form h2", "创建账号")
        page.type("#login-panel input[name=email]", EMAIL)
        page.type("input[name=pelmo-assistant-register-password]", PASSWORD)
        page.type("input[name=pelmo-assistant-register-confirm-password]", PASSWORD)
        page.click(".auth-code-button")
        page.wait_text(".auth-status", "验证码已发送，60 秒后可重试")
        page.type("input[name=verify-code]", "246810")
        page.click(".auth-submit")
        page.find("#account-panel.active", timeout=30)
        self.assertEqual(page.text(".assistant-user-email"), EMAIL)
        [sent] = self.service.requests("/auth/send-verify-code")
        self.assertEqual(json.loads(sent["body"])["email"], EMAIL)
        [registered] = self.service.requests("/auth/register")
        self.assertEqual(json.loads(registered["body"]),
                         {"email": EMAIL, "password": PASSWORD, "verify_code": "246810"})
        # A registration remembers no password: its token is not stored.
        self.assertEqual(self.keyring.stored_token(EMAIL), {"ok": None})

    def sign_in_remembering(self, page):
        page.click(".sidebar-logout")
        page.find("#login-panel.active")
        page.wait_text(".auth-status", "已退出登录")
        self.assertEqual(self.session.execute("return document.querySelector('input[name=email]').value;"), EMAIL)
        page.type("#login-panel input[name=password]", PASSWORD)
        page.click(".remember-password-option input")
        page.click(".auth-submit")
        page.find("#account-panel.active", timeout=30)
        [login] = self.service.requests("/auth/login")
        self.assertEqual(json.loads(login["body"]), {"email": EMAIL, "password": PASSWORD})
        token = self.service.requests("/account/summary")[-1]["headers"]["authorization"].removeprefix("Bearer ")
        self.assertEqual(self.keyring.stored_token(EMAIL), {"ok": token})
        self.assertEqual(self.files_holding(token), [], "the token is kept in the keyring only")
        self.assertEqual(self.files_holding(PASSWORD), [], "the password is kept nowhere")
        return token

    def sign_in_with_stored_token(self, page, token):
        webdriver.wait_until(lambda: self.session.execute(
            "return document.querySelector('input[name=password]').value;") == MASK, 20, "the mask")
        self.assertEqual(self.session.execute("return document.querySelector('input[name=email]').value;"), EMAIL)
        self.assertTrue(self.session.execute("return document.querySelector('.remember-password-option input').checked;"))
        self.assertEqual(page.text(".remembered-account-list button.active"), EMAIL)
        self.screenshot("2-offered")
        page.click(".auth-submit")
        page.find("#account-panel.active", timeout=30)
        self.assertEqual(len(self.service.requests("/auth/login")), 1, "no second password sign-in")
        self.assertEqual(self.service.requests("/account/summary")[-1]["headers"]["authorization"], f"Bearer {token}")

    def install_a_scene(self):
        # The customer has cleared the analysis scenario from the skills folder by hand; the
        # catalogue row built on it puts it back.
        folder = os.path.join(self.machine.home, ".codex", "skills", "basic-analysis")
        shutil.rmtree(folder)
        click(self.session, ".assistant-nav button", "✦使用场景")
        wait_for(self.session, "#scenes-panel.active")
        button = "[data-testid=assistant-scene-install-coach-learning-path]"
        click(self.session, button)
        wait_for(self.session, button, 60, "已安装")
        self.session.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center', behavior: 'instant'});", button)
        self.assertEqual(text_of(self.session, "#account-panel .scene-status"),
                         "Learning Coach帮你做学习路线 已安装到本地，可直接开始使用")
        self.assertTrue(os.path.isfile(os.path.join(folder, ".pelmo-managed")))
        self.assertIn("# 分析助手", self.machine.read(".codex", "skills", "basic-analysis", "SKILL.md"))

    def copy_key_and_diagnostics(self, page, display):
        page.open_panel("我的账户", "account-panel")
        page.click("#account-panel .connected-card .btn.outline")
        page.wait_text("#account-panel .api-key-copy-note", "已复制")
        key = "sk-pelmo-" + EMAIL.encode().hex()[:12]
        self.assertEqual(desktop_clipboard(display), f"baseurl：https://api.pelmo.example/v1\napikey：{key}")

        page.open_panel("帮助中心", "support-panel")
        page.click(".support-diagnostics > .btn.ghost")
        start = self.session.execute("return document.querySelector('.diagnostics-panel textarea').value;")
        # Pasted lines holding secrets.
        paste_diagnostics(self.session, start + f"\nOPENAI_API_KEY={key}\nbase_url=https://api.pelmo.test/v1\n")
        page.click(".support-diagnostics .diagnostics-card .btn")
        page.wait_text(".support-diagnostics .status-line", "已复制脱敏诊断信息，可直接发给客服。")
        copied = desktop_clipboard(display)
        self.assertEqual(copied, start + "\nOPENAI_API_KEY=[REDACTED]\nbase_url=[REDACTED]")
        self.assertNotIn(key, copied)

    def update(self, page, program):
        self.offer("1.2.0", self.signature("project"))
        self.server.paced["/pelmo/package.sh"] = 20
        page.open_panel("我的账户", "account-panel")
        self.assertIsNone(page.text(UPDATE_PILL), "no update offered before the manifest had one")
        page.click("#account-panel [aria-label=刷新账户额度、套餐和到期时间]")
        page.wait_text(UPDATE_PILL, "立即更新", timeout=30)
        self.screenshot("6-pill")
        page.click(UPDATE_PILL)
        labels, shot = [], []

        def ended():
            with contextlib.suppress(OSError, webdriver.WebDriverError):
                label = page.text(UPDATE_PILL)
                if label is not None and (not labels or labels[-1] != label):
                    labels.append(label)
                    if label.startswith("更新中 ") and label != "更新中 0%" and not shot:
                        shot.append(label)
                        self.screenshot("6-downloading")
            return os.path.exists(program.exit_file)

        webdriver.wait_until(ended, 60, "the update to end the program", interval=0.05)
        self.session = None  # the window is gone with the program
        self.assertEqual(program.exit_code(), 0)
        webdriver.wait_until(lambda: os.path.exists(self.marker), 10, "the package to run")
        percents = [int(label[len("更新中 "):-1]) for label in labels if label.startswith("更新中 ")]
        self.assertTrue(any(0 < n < 100 for n in percents), labels)
        self.assertEqual(percents, sorted(percents), labels)

    def sign_out_keeps_and_then_clears_the_token(self, page, token):
        webdriver.wait_until(lambda: self.session.execute(
            "return document.querySelector('input[name=password]').value;") == MASK, 20, "the mask")
        page.click(".auth-submit")
        page.find("#account-panel.active", timeout=30)
        page.click(".sidebar-logout")
        page.wait_text(".auth-status", "已退出登录")
        self.assertEqual(self.keyring.stored_token(EMAIL), {"ok": token}, "the marked account keeps its token")
        self.screenshot("7-signed-out-remembered")

        if self.session.execute("return document.querySelector('.remember-password-option input').checked;"):
            page.click(".remember-password-option input")
        page.type("#login-panel input[name=password]", PASSWORD)
        page.click(".auth-submit")
        page.find("#account-panel.active", timeout=30)
        page.click(".sidebar-logout")
        page.wait_text(".auth-status", "已退出登录")
        webdriver.wait_until(lambda: self.keyring.stored_token(EMAIL) == {"ok": None}, 20, "the token to be cleared")
        self.assertEqual(self.session.execute("return document.querySelector('input[name=password]').value;"), "")
        self.assertEqual(len(self.service.requests("/auth/login")), 2)


if __name__ == "__main__":
    unittest.main()
