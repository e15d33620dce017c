"""Sign-in in the real window against the local service fixture: the page reaches the service
through the web view's allow-list (the fixture sends no CORS headers), a remembered password
keeps the session token in the keyring, and the next start uses it."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from fixtures import Keyring, Service  # noqa: E402

ASSISTANT = os.environ.get("PELMO_ASSISTANT_PATH", "")
INVOKE = os.environ.get("PELMO_INVOKE_PATH", "")
ARTIFACTS = os.environ.get("PELMO_E2E_ARTIFACTS", tempfile.gettempdir())
MASK = "\u2022" * 8
ACCOUNT = "li@pelmo.test"

# Sets a form field the way typing does, so that React sees the change.
FILL = """
const [selector, value] = arguments;
const field = document.querySelector(selector);
Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set.call(field, value);
field.dispatchEvent(new Event('input', { bubbles: true }));
"""


class SignInTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pelmo-e2e-home-")
        self.keyring = Keyring()
        self.service = Service()
        self.service.control("/users", {"email": ACCOUNT, "password": "secret-1"})

    def tearDown(self):
        self.service.stop()
        self.keyring.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def program(self):
        env = {"DBUS_SESSION_BUS_ADDRESS": self.keyring.address,
               "PELMO_E2E_API_BASE_URL": self.service.api_base_url}
        return webdriver.Program(ASSISTANT, home=self.home, env=env)

    def stored_token(self):
        """What the credential store holds for the account, read by the program's own command."""
        out = subprocess.run([INVOKE, "load_assistant_session", json.dumps({"account": ACCOUNT})],
                             capture_output=True, text=True, env=self.keyring.environment(), timeout=30)
        return json.loads(out.stdout)

    @staticmethod
    def wait_for(session, script, what, timeout=30):
        return webdriver.wait_until(lambda: session.execute(script), timeout, what, interval=0.2)

    def screenshot(self, session, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        for width, height in [(1180, 880), (760, 560)]:
            session.set_window_rect(width=width, height=height)
            self.wait_for(session, f"return window.innerWidth === {width};", f"a {width} px wide page", timeout=10)
            # Fonts and images in place, then two frames drawn.
            session.execute_async("const done = arguments[0];"
                                  "Promise.all([document.fonts.ready, ...[...document.images].map(i => i.decode().catch(() => {}))])"
                                  ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
            session.screenshot(os.path.join(ARTIFACTS, f"window-{name}-{width}x{height}.png"))
        session.set_window_rect(width=1180, height=880)

    def test_remembered_sign_in_survives_a_restart_and_logout_clears_an_unmarked_account(self):
        with self.program() as program:
            session = program.session
            session.wait_for_page()
            self.screenshot(session, "signed-out")
            session.execute(FILL, "input[name=email]", ACCOUNT)
            session.execute(FILL, "input[name=password]", "secret-1")
            session.execute("document.querySelector('.remember-password-option input').click();")
            session.execute("document.querySelector('.auth-submit').click();")
            self.wait_for(session, "return !!document.querySelector('#account-panel.active');", "the account panel")
            self.assertEqual(session.execute("return document.querySelector('.assistant-user-email').textContent;"), ACCOUNT)

            [summary] = self.service.requests("/account/summary")
            issued = summary["headers"]["authorization"].removeprefix("Bearer ")
            self.assertEqual(self.stored_token(), {"ok": issued})
            self.screenshot(session, "signed-in")
            session.close_window()
            self.assertEqual(program.exit_code(), 0)

        with self.program() as program:
            session = program.session
            session.wait_for_page()
            self.wait_for(session, f"return document.querySelector('input[name=password]').value === {json.dumps(MASK)};",
                          "the mask in the password field")
            self.assertEqual(session.execute("return document.querySelector('input[name=email]').value;"), ACCOUNT)
            self.assertTrue(session.execute("return document.querySelector('.remember-password-option input').checked;"))
            session.execute("document.querySelector('.auth-submit').click();")
            self.wait_for(session, "return !!document.querySelector('#account-panel.active');", "the account panel")
            self.assertEqual(len(self.service.requests("/auth/login")), 1, "no second sign-in request")
            self.assertEqual(self.service.requests("/account/summary")[-1]["headers"]["authorization"], f"Bearer {issued}")

            # The account loses its mark (as after a sign-in elsewhere without the box); its
            # logout now clears the stored token.
            session.execute("localStorage.removeItem('pelmo.assistant.rememberedPasswordAccount');")
            session.execute("document.querySelector('.sidebar-logout').click();")
            self.wait_for(session, "return !!document.querySelector('#login-panel.active');", "the login panel")
            self.assertEqual(session.execute("return document.querySelector('.auth-status').textContent;"), "已退出登录")
            webdriver.wait_until(lambda: self.stored_token() == {"ok": None}, 20, "the token to be cleared", interval=0.3)

    def test_the_page_reaches_the_api_host_only(self):
        with self.program() as program:
            session = program.session
            session.wait_for_page()
            script = ("const done = arguments[arguments.length - 1];"
                      "fetch(arguments[0]).then(r => r.json()).then(v => done(['ok', v]), e => done(['error', String(e)]));")
            reached = session.execute_async(script, self.service.api_base_url + "/auth/settings")
            self.assertEqual(reached[0], "ok", reached)
            self.assertEqual(reached[1]["turnstile_enabled"], False)
            # The same fixture under another host name is another origin, not on the list.
            other = self.service.api_base_url.replace("127.0.0.1", "localhost")
            refused = session.execute_async(script, other + "/auth/settings")
            self.assertEqual(refused[0], "error", refused)


if __name__ == "__main__":
    unittest.main()
