"""The real program under Xvfb, driven through WebKitWebDriver: window, embedded page, bridge,
process plugin and exit codes."""

import os
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

ASSISTANT = os.environ.get("PELMO_ASSISTANT_PATH", "")
ARTIFACTS = os.environ.get("PELMO_E2E_ARTIFACTS", tempfile.gettempdir())


class WindowTest(unittest.TestCase):
    def test_main_window_has_its_size_title_and_minimum(self):
        with webdriver.Program(ASSISTANT) as program:
            session = program.session
            rect = session.window_rect()
            self.assertEqual((rect["width"], rect["height"]), (1180, 880))
            self.assertEqual(session.invoke("plugin:window|title"), ["ok", "岚栖 AI"])
            self.assertEqual(session.invoke("plugin:window|get_all_windows"), ["ok", ["main"]])
            session.wait_for_page()
            os.makedirs(ARTIFACTS, exist_ok=True)
            session.screenshot(os.path.join(ARTIFACTS, "window-main.png"))

            for width, height in [(500, 400), (700, 900), (900, 300)]:
                rect = session.set_window_rect(width=width, height=height)
                self.assertEqual((rect["width"], rect["height"]), (max(width, 760), max(height, 560)),
                                 f"asked for {width} x {height}")
            rect = session.set_window_rect(width=1500, height=1100)
            self.assertEqual((rect["width"], rect["height"]), (1500, 1100), "no upper limit")


    def test_each_start_opens_its_own_window(self):
        home = tempfile.mkdtemp(prefix="pelmo-e2e-home-")
        try:
            with webdriver.Program(ASSISTANT, home=home) as first, webdriver.Program(ASSISTANT, home=home) as second:
                for program in (first, second):
                    self.assertEqual(program.session.invoke("plugin:window|title"), ["ok", "岚栖 AI"])
                first.session.close_window()
                self.assertEqual(first.exit_code(), 0)
                self.assertEqual(second.session.invoke("plugin:app|version"), ["ok", "1.1.8"])
        finally:
            shutil.rmtree(home, ignore_errors=True)


class PageTest(unittest.TestCase):
    def test_page_is_served_from_the_embedded_table(self):
        with webdriver.Program(ASSISTANT) as program:
            session = program.session
            self.assertEqual(session.current_url(), "pelmo://localhost/index.html")
            self.assertEqual(session.title(), "岚栖 AI 助手")
            self.assertTrue(session.execute("return window.isSecureContext;"))
            served = session.execute_async(
                "const done = arguments[0];"
                "Promise.all(['/index.html', '/no/such/path', '/', '/index'].map(p => fetch(p).then("
                "  r => r.text().then(t => [r.status, r.headers.get('content-type'), t]))))"
                ".then(done, e => done(String(e)));")
            self.assertIsInstance(served, list, served)
            index = served[0]
            self.assertEqual(index[:2], [200, "text/html"])
            self.assertIn('<html lang="zh-CN">', index[2])
            for other in served[1:]:
                self.assertEqual(other, index)

            session.navigate("pelmo://localhost/no/such/path")
            self.assertEqual(session.title(), "岚栖 AI 助手")
            self.assertEqual(session.execute("return typeof window.__PELMO__.invoke;"), "function")

    def test_local_storage_survives_a_restart(self):
        home = tempfile.mkdtemp(prefix="pelmo-e2e-home-")
        try:
            with webdriver.Program(ASSISTANT, home=home) as program:
                program.session.execute("localStorage.setItem('pelmo.e2e', 'kept');")
                program.session.close_window()
                self.assertEqual(program.exit_code(), 0)
            with webdriver.Program(ASSISTANT, home=home) as program:
                self.assertEqual(program.session.execute("return localStorage.getItem('pelmo.e2e');"), "kept")
        finally:
            shutil.rmtree(home, ignore_errors=True)


class BridgeTest(unittest.TestCase):
    def test_calls_are_answered_or_rejected_by_name(self):
        with webdriver.Program(ASSISTANT) as program:
            session = program.session
            cases = [
                ("no_such_command", {}, ["error", "Command no_such_command not found"]),
                ("plugin:window|set_title", {"title": "x"},
                 ["error", "Command plugin:window|set_title not allowed by ACL"]),
                ("plugin:app|version", {}, ["ok", "1.1.8"]),
                ("plugin:app|name", {}, ["ok", "岚栖 AI"]),
                ("plugin:path|join", {"paths": ["a", "b"]}, ["ok", "a/b"]),
                ("plugin:menu|new", {}, ["error", "the shell has no plugin for the command plugin:menu|new"]),
            ]
            for command, args, expected in cases:
                self.assertEqual(session.invoke(command, args), expected, command)
            self.assertEqual(session.invoke("plugin:window|title"), ["ok", "岚栖 AI"], "set_title changed nothing")

            status, monitor = session.invoke("plugin:window|current_monitor")
            self.assertEqual((status, monitor["size"]), ("ok", {"width": 1600, "height": 1200}), "the Xvfb screen")
            status, monitors = session.invoke("plugin:window|available_monitors")
            self.assertEqual((status, len(monitors)), ("ok", 1))
            self.assertEqual(session.invoke("plugin:window|inner_size"), ["ok", {"width": 1180, "height": 880}])

    def test_events_reach_the_page_until_it_unlistens(self):
        with webdriver.Program(ASSISTANT) as program:
            received = program.session.execute_async(
                "const done = arguments[0]; const seen = [];"
                "(async () => {"
                "  const stop = await window.__PELMO__.event.listen('pelmo://e2e', e => seen.push([e.event, e.payload]));"
                "  await window.__PELMO__.event.emit('pelmo://e2e', {n: 1});"
                "  await new Promise(r => setTimeout(r, 100));"
                "  await stop();"
                "  await window.__PELMO__.event.emit('pelmo://e2e', {n: 2});"
                "  await new Promise(r => setTimeout(r, 100));"
                "  done(seen);"
                "})().catch(e => done(String(e)));")
            self.assertEqual(received, [["pelmo://e2e", {"n": 1}]])


class ExitTest(unittest.TestCase):
    def test_process_exit_ends_with_its_code(self):
        with webdriver.Program(ASSISTANT) as program:
            # The call goes out after the script has answered the driver; on a loaded machine the
            # program may end before that answer arrives, which is no failure of the exit.
            try:
                program.session.execute(
                    "setTimeout(() => window.__PELMO__.invoke('plugin:process|exit', {code: 3}), 100); return true;")
            except (OSError, webdriver.WebDriverError):
                pass
            self.assertEqual(program.exit_code(), 3)

    def test_closing_the_window_ends_with_zero(self):
        with webdriver.Program(ASSISTANT) as program:
            program.session.close_window()
            self.assertEqual(program.exit_code(), 0)


if __name__ == "__main__":
    unittest.main()
