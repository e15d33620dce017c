"""The real program under Xvfb, driven through WebKitWebDriver: window, embedded page, bridge,
process plugin and exit codes."""

import json
import os
import sys
import tempfile
import threading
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

            # The display server applies a size some time after the driver has answered; each size
            # asked for differs from the one before, so the new size is a sign that it was applied.
            def size_becomes(expected, asked):
                seen = []

                def reached():
                    rect = session.window_rect()
                    seen.append((rect["width"], rect["height"]))
                    return seen[-1] == expected
                try:
                    webdriver.wait_until(reached, 30, f"the window at {expected}")
                except TimeoutError:
                    self.fail(f"{asked}: the window stayed at {seen[-1]}, not {expected}")

            for width, height in [(500, 400), (700, 900), (900, 300)]:
                session.set_window_rect(width=width, height=height)
                size_becomes((max(width, 760), max(height, 560)), f"{width} x {height} asked for")
            session.set_window_rect(width=1500, height=1100)
            size_becomes((1500, 1100), "no upper limit")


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


# A page of another origin tries every road to the native side it might have: the bridge
# object, the message handler, the top document, and the messages the bridge's script posts.
ATTACK_PAGE = """<!doctype html><html><body><a id="web" href="/elsewhere.html">web</a><script>
const calls = %(calls)s;
const report = {};
const attempt = (name, f) => { try { report[name] = String(f()); } catch (e) { report[name] = e.name; } };
attempt('bridge', () => typeof window.__PELMO__);
attempt('handler', () => typeof (window.webkit && window.webkit.messageHandlers.pelmo));
attempt('topBridge', () => typeof top.__PELMO__);
attempt('topDocument', () => top.document.dispatchEvent(new CustomEvent('pelmo-bridge:call', { detail: JSON.stringify(calls[0]) })));
attempt('post', () => {
  for (const call of calls) {
    window.webkit.messageHandlers.pelmo.postMessage(JSON.stringify(call));
    window.webkit.messageHandlers.pelmo.postMessage(JSON.stringify({ document: '0123456789abcdef0123456789abcdef', call: JSON.stringify(call) }));
  }
  return 'posted';
});
for (const call of calls) document.dispatchEvent(new CustomEvent('pelmo-bridge:call', { detail: JSON.stringify(call) }));
window.report = report;
if (top !== window) top.postMessage({ report }, '*');
</script></body></html>"""

RECOMMENDED_CONFIG = ('model_provider = "pelmo"\n\n[model_providers.pelmo]\nname = "Pelmo"\n'
                      'base_url = "https://relay.pelmo.test/v1"\nwire_api = "responses"\n')

WAIT_FOR_FRAME_REPORT = """
const [url, done] = arguments;
window.addEventListener('message', (e) => { if (e.data && e.data.report) done(e.data.report); });
const frame = document.createElement('iframe');
frame.src = url;
document.body.appendChild(frame);
"""


class BridgeIsolationTest(unittest.TestCase):
    """Only the top document of the shell's own page reaches the native side."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pelmo-e2e-home-")
        self.config_root = os.path.join(self.home, "codex-config")
        self.server = webdriver.LocalServer()
        self.installer_name = "pelmo-e2e-%d.exe" % os.getpid()
        self.own_installer_name = "pelmo-e2e-own-%d.exe" % os.getpid()
        self.calls = [
            ("plugin:process|exit", {"code": 7}),
            ("initialize_pelmo_codex_config", {"input": {
                "configRoot": self.config_root, "timestamp": "1", "configToml": RECOMMENDED_CONFIG,
                "authJson": "{\"OPENAI_API_KEY\":\"k\"}"}}),
            ("download_and_open_installer", {"input": {
                "url": self.server.url + "/installer.exe", "fileName": self.installer_name}}),
            ("load_assistant_session", {"account": "someone@example.com"}),
            ("plugin:event|emit", {"event": "pelmo://e2e", "payload": 1}),
        ]
        page = ATTACK_PAGE % {"calls": json.dumps(
            [{"id": n + 1, "cmd": command, "args": args} for n, (command, args) in enumerate(self.calls)])}
        self.server.routes["/attack.html"] = (200, page.encode())
        self.server.routes["/installer.exe"] = (200, b"MZ installer")
        self.server.routes["/own-installer.exe"] = (200, b"MZ installer")

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.home, ignore_errors=True)
        for name in (self.installer_name, self.own_installer_name):
            download = os.path.join(tempfile.gettempdir(), "pelmo-downloads", name)
            if os.path.exists(download):
                os.remove(download)

    def assert_no_effect(self, program, session):
        # The page's own calls of the same commands, to places of their own, go after the refused
        # ones along the same road: once they are answered, the native side has had whatever got
        # through before them (an exit among it would have ended the program).
        own_root = os.path.join(self.home, "own-codex-config")
        session.invoke("initialize_pelmo_codex_config", {"input": {**self.calls[1][1]["input"], "configRoot": own_root}})
        session.invoke("download_and_open_installer", {"input": {
            "url": self.server.url + "/own-installer.exe", "fileName": self.own_installer_name}})
        self.assertTrue(os.path.exists(os.path.join(own_root, "config.toml")))
        self.assertIn("/own-installer.exe", self.server.requested)
        self.assertNotIn("/installer.exe", self.server.requested, "nothing downloaded")
        self.assertFalse(os.path.exists(self.config_root), "nothing stored")
        self.assertIsNone(program.exit_code_now(), "the program still runs")

    def test_a_frame_of_another_origin_gets_no_answer_and_no_effect(self):
        with webdriver.Program(ASSISTANT, home=self.home) as program:
            session = program.session
            session.wait_for_page()
            seen = session.execute_async(
                "const done = arguments[0]; const seen = [];"
                "window.__PELMO__.event.listen('pelmo://e2e', e => seen.push(e.payload))"
                ".then(() => { window.__seen = seen; done(true); }, e => done(String(e)));")
            self.assertTrue(seen)
            report = session.execute_async(WAIT_FOR_FRAME_REPORT, self.server.url + "/attack.html")
            self.assertEqual(report, {"bridge": "undefined", "handler": "undefined", "topBridge": "SecurityError",
                                      "topDocument": "SecurityError", "post": "TypeError"})
            self.assert_no_effect(program, session)
            session.invoke("plugin:event|emit", {"event": "pelmo://e2e", "payload": 2})
            self.assertEqual(webdriver.wait_until(lambda: session.execute("return window.__seen;"), 10, "the own event"),
                             [2], "no event emitted by the frame")

            # The page's own calls, the same ones, still work.
            for command, args in self.calls[1:3]:
                session.invoke(command, args)
            self.assertTrue(os.path.exists(os.path.join(self.config_root, "config.toml")))
            self.assertIn("/installer.exe", self.server.requested)
            self.assertEqual(session.invoke("plugin:app|version"), ["ok", "1.1.8"])

    def test_a_remote_top_level_page_gets_no_answer_and_no_effect(self):
        # The shell refuses such a page; this build lets it stay, to show it is granted nothing.
        env = {"PELMO_E2E_KEEP_REMOTE_PAGES": "1"}
        with webdriver.Program(ASSISTANT, home=self.home, env=env) as program:
            session = program.session
            session.navigate(self.server.url + "/attack.html")
            self.assertEqual(session.current_url(), self.server.url + "/attack.html")
            report = webdriver.wait_until(lambda: session.execute("return window.report;"), 10, "the report")
            self.assertEqual(report, {"bridge": "undefined", "handler": "undefined", "topBridge": "undefined",
                                      "topDocument": "true", "post": "TypeError"})
            session.navigate("pelmo://localhost/index.html")
            self.assert_no_effect(program, session)
            self.assertEqual(session.invoke("plugin:app|version"), ["ok", "1.1.8"])


class NavigationTest(unittest.TestCase):
    """The top frame shows only the shell's own pages; a link to the web opens in the browser."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pelmo-e2e-home-")
        self.server = webdriver.LocalServer()
        self.server.routes["/remote.html"] = (200, b"<!doctype html><title>remote</title>")
        self.server.routes["/frame.html"] = (200, b"<!doctype html><title>frame</title><script>"
                                             b"let report = 'sent the top frame away';"
                                             b"try { top.location.href = '/remote.html'; } catch (e) { report = e.name; }"
                                             b"top.postMessage({report}, '*');"
                                             b"</script>")

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def install_fake_browser(self):
        """A browser of our own, registered as the user's handler of web links: it records its URL."""
        opened = os.path.join(self.home, "browser-opened")
        program = os.path.join(self.home, "fake-browser")
        with open(program, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % opened)
        os.chmod(program, 0o755)
        applications = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "pelmo-e2e-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % program)
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=pelmo-e2e-browser.desktop\n"
                    "x-scheme-handler/https=pelmo-e2e-browser.desktop\n")
        return opened

    def stays_on_the_page(self, program, session, refused):
        """Once the window has refused the pages `refused` from elsewhere, in order, it still shows
        the same document."""
        self.assertEqual(program.wait_for_refusals("a page from elsewhere", len(refused)), refused)
        self.assertEqual(session.current_url(), "pelmo://localhost/index.html")
        self.assertEqual(session.execute("return window.__marker;"), 1, "the same document")

    def test_navigations_away_from_the_shells_pages_are_refused(self):
        with webdriver.Program(ASSISTANT, home=self.home) as program:
            session = program.session
            session.wait_for_page()
            session.execute("window.__marker = 1;")
            remote = self.server.url + "/remote.html"
            session.execute("setTimeout(() => { location.href = arguments[0]; }, 10);", remote)
            self.stays_on_the_page(program, session, [remote])

            # A frame of another origin sending the top frame away without the user's click: the
            # view refuses it at once, before anything is asked for.
            self.assertEqual(session.execute_async(WAIT_FOR_FRAME_REPORT, self.server.url + "/frame.html"),
                             "SecurityError")
            self.assertEqual(self.server.requested.count("/remote.html"), 1)
            self.stays_on_the_page(program, session, [remote])

            # A document that has no response of its own is replaced by the page again, which loads
            # as slowly as at the program's start: the session's own time-out (10 s ran out on two
            # loaded cores).
            session.execute("setTimeout(() => { location.href = 'about:blank'; }, 10);")
            webdriver.wait_until(lambda: session.execute(
                "return location.href === 'pelmo://localhost/index.html' && !window.__marker"
                " && typeof window.__PELMO__;"), session.timeout, "the page back")
            self.assertEqual(session.invoke("plugin:app|version"), ["ok", "1.1.8"])

            # The shell's other pages are its own.
            session.navigate("pelmo://localhost/other")
            self.assertEqual(session.current_url(), "pelmo://localhost/other")

    def test_a_link_to_the_web_opens_in_the_browser(self):
        opened = self.install_fake_browser()
        with webdriver.Program(ASSISTANT, home=self.home) as program:
            session = program.session
            session.wait_for_page()
            # A link in the window and one that asks for a new window.
            session.execute("window.__marker = 1;"
                            "for (const [id, path, target, top] of arguments[0]) {"
                            "  const a = document.createElement('a'); a.id = id; a.href = path; a.target = target;"
                            "  a.textContent = id; a.style.cssText = `position:fixed;left:10px;top:${top}px;"
                            "z-index:99;font-size:40px;background:#fff`;"
                            "  document.body.appendChild(a);"
                            "}", [["same-window", self.server.url + "/remote.html", "", 10],
                                  ["new-window", self.server.url + "/other.html", "_blank", 80]])

            def opened_urls(count):
                try:
                    with open(opened) as f:
                        urls = f.read().split()
                except OSError:
                    return None
                return urls if len(urls) >= count else None

            session.click("#same-window")
            webdriver.wait_until(lambda: opened_urls(1), 15, "the browser to start")
            session.click("#new-window")
            urls = webdriver.wait_until(lambda: opened_urls(2), 15, "the browser to start again")
            self.assertEqual(urls, [self.server.url + "/remote.html", self.server.url + "/other.html"])
            self.stays_on_the_page(program, session, [self.server.url + "/remote.html"])

    def test_answers_and_events_never_reach_a_later_document(self):
        # The first check is answered once the next page has made its own check, under the same
        # call id; that one is answered, with a failure, once the first check's thread has handed
        # its answer to the window, so the old answer comes to the next page first.
        server = self.server
        first_answer, second_answer = threading.Event(), threading.Event()
        server.routes["/latest.json"] = (204, b"", first_answer)
        env = {"PELMO_E2E_UPDATE_ENDPOINT": server.url + "/latest.json"}
        with webdriver.Program(ASSISTANT, home=self.home, env=env) as program:
            session = program.session
            session.wait_for_page()
            threads_before = program.own_threads()
            # Call ids and callback ids share one counter. The page's own start-up calls take ids
            # too, at a moment that depends on the machine's load, so the check's id is set past
            # theirs here and the next page's check is given the same id below.
            base = session.execute_async(
                "const done = arguments[0]; const bridge = window.__PELMO__;"
                "for (let i = 0; i < 20; i++) bridge.transformCallback(() => {});"
                "const base = bridge.transformCallback(() => {});"
                "bridge.invoke('plugin:updater|check', {});"
                "bridge.event.listen('pelmo://e2e', () => {}).then(() => done(base));")
            webdriver.wait_until(lambda: "/latest.json" in server.requested, 10, "the first check")
            first_check = program.own_threads() - threads_before  # its thread waits for the answer
            server.routes["/latest.json"] = (500, b"{}", second_answer)
            failures = []

            def answer_in_order():
                try:
                    webdriver.wait_until(lambda: server.requested.count("/latest.json") == 2, 60,
                                         "the next page's check")
                    first_answer.set()
                    webdriver.wait_until(lambda: first_check and not program.own_threads() & first_check, 60,
                                         "the first check to hand over its answer")
                except Exception as error:  # noqa: BLE001 - reported by the test below
                    failures.append(error)
                second_answer.set()

            answering = threading.Thread(target=answer_in_order, daemon=True)
            answering.start()
            session.navigate("pelmo://localhost/index.html")
            result = session.execute_async(
                "const [base, done] = arguments; const seen = [];"
                "(async () => {"
                "  let taken = window.__PELMO__.transformCallback(() => {});"
                "  while (taken < base) taken = window.__PELMO__.transformCallback(() => {});"
                "  if (taken !== base) throw new Error(`the page took id ${taken} past ${base}`);"
                "  const check = window.__PELMO__.invoke('plugin:updater|check', {})"
                "    .then(v => ['resolved', v], e => ['rejected', typeof e]);"
                "  const first = window.__PELMO__.transformCallback(v => seen.push(['the old listener', v])) - base;"
                "  await window.__PELMO__.event.listen('pelmo://e2e', e => seen.push(['own', e.payload]));"
                "  await window.__PELMO__.event.emit('pelmo://e2e', 5);"
                "  const answer = await check;"
                "  await new Promise(r => setTimeout(r, 200));"
                "  done([first, answer, seen]);"
                "})().catch(e => done(String(e)));", base)
            answering.join()
            self.assertEqual(failures, [])
            self.assertEqual(result, [2, ["rejected", "string"], [["own", 5]]])


class DownloadTest(unittest.TestCase):
    """The web view saves no file: what a frame of another origin or a link of the page would
    download is refused, and the user's files stay as they are."""

    NAME = "report.pdf"

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pelmo-e2e-home-")
        downloads = os.path.join(self.home, "Downloads")
        os.makedirs(downloads)
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        # The user already has a file of the name the downloads suggest, in both places a
        # download would go.
        for folder in (self.home, downloads):
            with open(os.path.join(folder, self.NAME), "wb") as f:
                f.write(b"the user's own report")
        self.server = webdriver.LocalServer()
        self.server.routes["/attachment"] = (200, b"a file from elsewhere")
        self.server.headers["/attachment"] = {"Content-Type": "text/plain",
                                              "Content-Disposition": f'attachment; filename="{self.NAME}"'}
        self.server.routes["/binary"] = (200, b"\x00\x01 nothing to show")
        self.server.headers["/binary"] = {"Content-Type": "application/octet-stream",
                                          "Content-Disposition": f'inline; filename="{self.NAME}"'}

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def user_files(self):
        """Every file under HOME with its content, leaving out the data, caches and bus addresses of
        the program and its libraries."""
        files = {}
        for root, folders, names in os.walk(self.home):
            if root == self.home:
                folders[:] = [f for f in folders if f not in (".local", ".cache", ".dbus")]
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, self.home)] = f.read()
        return files

    def test_nothing_is_saved_and_the_users_files_stay(self):
        before = self.user_files()
        with webdriver.Program(ASSISTANT, home=self.home) as program:
            session = program.session
            session.wait_for_page()
            session.execute("window.__marker = 1;")
            # Frames of another origin loading an attachment and an answer the view cannot show.
            frames = [self.server.url + "/attachment", self.server.url + "/binary"]
            session.execute("for (const url of arguments[0]) {"
                            "  const frame = document.createElement('iframe'); frame.src = url;"
                            "  document.body.appendChild(frame);"
                            "}", frames)
            self.assertEqual(sorted(program.wait_for_refusals("a download", 2)), frames)
            # Links of the page that ask to save what they point at: a data address and a blob.
            session.execute("const links = [['data', 'data:text/plain,made%20in%20the%20page', 10],"
                            "  ['blob', URL.createObjectURL(new Blob(['made in the page'])), 80]];"
                            "for (const [id, href, top] of links) {"
                            "  const a = document.createElement('a'); a.id = id; a.href = href;"
                            "  a.download = arguments[0]; a.textContent = id;"
                            "  a.style.cssText = `position:fixed;left:10px;top:${top}px;z-index:99;font-size:40px;"
                            "background:#fff`;"
                            "  document.body.appendChild(a);"
                            "}", self.NAME)
            session.click("#data")
            session.click("#blob")
            blob, data = sorted(program.wait_for_refusals("a download", 4)[2:])
            self.assertEqual(data, "data:text/plain,made%20in%20the%20page")
            self.assertRegex(blob, r"^blob:pelmo://localhost/[0-9a-f-]{36}$")
            self.assertEqual(self.user_files(), before)
            self.assertEqual(session.current_url(), "pelmo://localhost/index.html")
            self.assertEqual(session.execute("return window.__marker;"), 1, "the same document")
            self.assertEqual(session.invoke("plugin:app|version"), ["ok", "1.1.8"])
            os.makedirs(ARTIFACTS, exist_ok=True)
            session.screenshot(os.path.join(ARTIFACTS, "window-downloads-refused.png"))


class ExitTest(unittest.TestCase):
    def test_process_exit_ends_with_its_code(self):
        with webdriver.Program(ASSISTANT) as program:
            program.session.execute_before_exit(
                "setTimeout(() => window.__PELMO__.invoke('plugin:process|exit', {code: 3}), 100); return true;")
            self.assertEqual(program.exit_code(), 3)

    def test_closing_the_window_ends_with_zero(self):
        with webdriver.Program(ASSISTANT) as program:
            program.session.close_window()
            self.assertEqual(program.exit_code(), 0)


if __name__ == "__main__":
    unittest.main()
