"""The setup wizard, the launch and the scenes install in the real window, with the native side
for real: a throw-away HOME, LOCALAPPDATA and temporary folder, fake PowerShell, explorer.exe and
Codex.exe, the local service fixture, a local installer server and the test kit's local relay."""

import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from fixtures import Keyring, Service, desktop_clipboard  # noqa: E402
from test_page_account import Page  # noqa: E402

ASSISTANT = os.environ.get("PELMO_ASSISTANT_PATH", "")
FIXTURES = os.environ.get("PELMO_FIXTURE_DIR", "")
ARTIFACTS = os.environ.get("PELMO_E2E_ARTIFACTS", tempfile.gettempdir())

ACCOUNT = {"email": "li@pelmo.test", "password": "secret-1"}
OTHER_ACCOUNT = {"email": "chen@pelmo.test", "password": "secret-2"}
TUNNELED_HOST = "chatgpt.pelmo.test"
INSTALLER_NAME = "Codex-x64.msix"
DETECTION_PAUSE_MS = 3000  # the wizard's pause between detections while it waits for Codex
RECOMMENDED_TOML = ('model_provider = "pelmo"\n\n[model_providers.pelmo]\nname = "Pelmo"\n'
                    'base_url = "https://api.pelmo.test/v1"\nwire_api = "responses"\n')
RECOMMENDED_AUTH = '{"OPENAI_API_KEY":"sk-pelmo-e2e"}'
USER_CONFIG = '# my own settings\nmodel = "gpt-5"  # the model I use\n'
SCENARIOS = [
    {"id": "basic-writing", "title": "写作助手", "description": "写文章", "version": "1.0.0"},
    {"id": "basic-analysis", "title": "分析助手", "description": "做分析", "version": "1.0.0"},
]


class Relay:
    """The test kit's local relay, as the fixture program local_relay_server."""

    def __init__(self, session_status=200):
        self.process = subprocess.Popen(
            [os.path.join(FIXTURES, "local_relay_server"), "--host", TUNNELED_HOST,
             "--session-status", str(session_status)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started = json.loads(self.process.stdout.readline())
        self.base_url = started["baseUrl"]
        self.authority_pem = started["authorityPem"]
        self.seen = None

    def stop(self):
        """Ends the relay; returns what it saw."""
        if self.seen is None:
            self.process.stdin.close()
            self.seen = json.loads(self.process.stdout.readline())
            self.process.wait(timeout=10)
            self.process.stdout.close()
        return self.seen


class InstallerServer:
    """Serves one installer slowly enough that its progress can be watched. Once `watch()` was
    called, the download waits a third and two thirds of the way (a minute at most) until
    `go_on()`, so that a watcher as slow as a loaded machine makes it still sees the progress
    change while the download runs."""

    def __init__(self, payload, seconds=4.0):
        chunk = 64 * 1024
        pause = seconds / max(1, len(payload) // chunk)
        self.downloads = 0
        self.stops = []
        server_self = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/codex/" + INSTALLER_NAME:
                    self.send_error(404)
                    return
                server_self.downloads += 1
                self.send_response(200)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                for start in range(0, len(payload), chunk):
                    for number, stop in enumerate(server_self.stops, 1):
                        if start >= number * len(payload) // 3 > start - chunk:
                            stop.wait(60)
                    self.wfile.write(payload[start:start + chunk])
                    self.wfile.flush()
                    time.sleep(pause)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/codex/{INSTALLER_NAME}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def watch(self):
        self.stops = [threading.Event(), threading.Event()]

    def go_on(self):
        """Lets the download past its next stop; True while a stop was left."""
        stop = next((stop for stop in self.stops if not stop.is_set()), None)
        if stop is not None:
            stop.set()
        return stop is not None

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Machine:
    """A throw-away Windows-like user profile with the fake programs on PATH."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pelmo-e2e-setup-")
        self.home = self.path("home")
        self.local = self.path("local")
        self.tmp = self.path("tmp")
        self.fake_dir = self.path("fake")
        self.bin = self.path("fake", "bin")
        for folder in (self.home, self.local, self.tmp, self.bin, self.path("programs")):
            os.makedirs(folder, exist_ok=True)
        self.fake_program = os.path.join(FIXTURES, "fake_program")
        for name in ("powershell", "explorer.exe"):
            os.symlink(self.fake_program, os.path.join(self.bin, name))
        self.rules = {}
        self.codex_exe = os.path.join(self.local, "Programs", "Codex", "Codex.exe")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def answer(self, program, **rule):
        self.rules.setdefault(program, []).append(rule)
        with open(os.path.join(self.fake_dir, "answers.json"), "w") as f:
            json.dump(self.rules, f)

    def runs(self, program=None):
        folder = os.path.join(self.fake_dir, "runs")
        found = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.endswith(".json"):
                with open(os.path.join(folder, name)) as f:
                    found.append(json.load(f))
        return [run for run in found if program is None or run["program"] == program]

    def install_codex(self):
        """What the package install leaves: Codex.exe at its place in the user's programs."""
        os.makedirs(os.path.dirname(self.codex_exe), exist_ok=True)
        shutil.copy(self.fake_program, self.codex_exe)

    def env(self, service, relay, keyring):
        return {
            "DBUS_SESSION_BUS_ADDRESS": keyring.address,
            "HOME": self.home,
            "USERPROFILE": self.home,
            "LOCALAPPDATA": self.local,
            "PROGRAMFILES": self.path("programs"),
            "TMPDIR": self.tmp,
            "PELMO_FAKE_DIR": self.fake_dir,
            "PATH": self.bin + os.pathsep + os.environ.get("PATH", ""),
            "PELMO_E2E_API_BASE_URL": service.api_base_url,
            "PELMO_E2E_RELAY_BASE_URL": relay.base_url,
        }

    def read(self, *parts):
        with open(os.path.join(self.home, *parts), encoding="utf-8") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


# Page helpers: the tests act through the page as a user would, by its buttons and fields.
def click(session, selector, text=None):
    clicked = session.execute(
        "const [selector, text] = arguments;"
        "const target = [...document.querySelectorAll(selector)]"
        "  .find(e => text === null || e.textContent.trim() === text);"
        "if (!target || target.disabled) return false; target.click(); return true;", selector, text)
    if not clicked:
        raise AssertionError(f"nothing to click at {selector} {text or ''}")


def text_of(session, selector):
    return session.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                           selector)


def wait_for(session, selector, timeout=60, text=None):
    script = ("const [selector, text] = arguments;"
              "return [...document.querySelectorAll(selector)].some(e => text === null || e.textContent.includes(text));")
    webdriver.wait_until(lambda: session.execute(script, selector, text), timeout, f"{selector} {text or ''}", 0.1)


def sign_in(session, account=ACCOUNT):
    session.wait_for_page()
    session.execute(
        "const set = (input, value) => {"
        "  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);"
        "  input.dispatchEvent(new Event('input', {bubbles: true})); };"
        "set(document.querySelector('#login-panel input[name=email]'), arguments[0]);"
        "set(document.querySelector('#login-panel input[name=password]'), arguments[1]);",
        account["email"], account["password"])
    click(session, ".auth-submit")
    wait_for(session, ".assistant-user-email", text=account["email"])
    wait_for(session, "#account-panel.active")


def sign_out(session):
    click(session, ".sidebar-logout")
    wait_for(session, "#login-panel.active .auth-status", 30, "已退出登录")


def record_frames(session):
    """From now on the page notes every frame it shows, as [active panel, signed-in e-mail, setup
    alert shown]; `frames_seen` returns them in order, each change once."""
    session.execute(
        "const seen = window.pelmoFramesSeen = [];"
        "const note = () => {"
        "  const frame = [document.querySelector('.assistant-panel.active')?.id ?? '',"
        "                 document.querySelector('.assistant-user-email')?.textContent ?? '',"
        "                 document.querySelector('#setup-panel .setup-inline-alert') !== null];"
        "  if (JSON.stringify(seen[seen.length - 1]) !== JSON.stringify(frame)) seen.push(frame); };"
        "note();"
        "new MutationObserver(note).observe(document.body,"
        "  {subtree: true, childList: true, attributes: true, characterData: true});")


def hold_detection_pauses(session):
    """From now on the page counts the wizard's pauses between detections that are over (its only
    timers of that length; `detection_pauses_over`) and, until `release_detection_pauses`, holds
    each one that begins (`detection_pauses_held` tells how many wait)."""
    session.execute(
        "const [pause] = arguments;"
        "window.pelmoPausesOver = 0; window.pelmoPausesHeld = []; window.pelmoHolding = true;"
        "if (window.pelmoReleasePauses) return;"
        "const setTimer = window.setTimeout;"
        "window.pelmoReleasePauses = () => {"
        "  window.pelmoHolding = false;"
        "  window.pelmoPausesHeld.splice(0).forEach((fire) => setTimer(fire, 0));"
        "};"
        "window.setTimeout = (f, ms, ...rest) => {"
        "  if (ms !== pause) return setTimer(f, ms, ...rest);"
        "  const fire = () => { window.pelmoPausesOver += 1; f(...rest); };"
        "  if (!window.pelmoHolding) return setTimer(fire, ms);"
        "  window.pelmoPausesHeld.push(fire);"
        "  return 0;"
        "};", DETECTION_PAUSE_MS)


def detection_pauses_held(session):
    return session.execute("return window.pelmoPausesHeld.length;")


def release_detection_pauses(session):
    session.execute("window.pelmoReleasePauses();")


def detection_pauses_over(session):
    return session.execute("return window.pelmoPausesOver;")


def frames_seen(session):
    return session.execute("return window.pelmoFramesSeen;")


def diagnostics_text(session):
    """The diagnostics text as the help centre's editor holds it (the panel opened if closed)."""
    click(session, ".assistant-nav button", "?帮助中心")
    wait_for(session, "#support-panel.active")
    if not session.execute("return document.querySelector('.diagnostics-panel') !== null;"):
        click(session, ".support-diagnostics > .btn.ghost")
    return session.execute("return document.querySelector('.diagnostics-panel textarea').value;")


def paste_diagnostics(session, text):
    """Replaces the editor's text as a paste does (the driver's typed line breaks are not reliable
    in this text area)."""
    session.execute(
        "const field = document.querySelector('.diagnostics-panel textarea');"
        "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, arguments[0]);"
        "field.dispatchEvent(new Event('input', {bubbles: true}));", text)


def error_lines(text):
    return [line for line in text.split("\n") if line.startswith("最近错误=")]


def screenshot(session, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    session.screenshot(os.path.join(ARTIFACTS, name))


def connect_through_proxy(proxy_port, authority_pem):
    """A CONNECT to the tunnelled host through the local proxy, then TLS to the echo target."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as raw:
        raw.sendall(f"CONNECT {TUNNELED_HOST}:443 HTTP/1.1\r\nHost: {TUNNELED_HOST}:443\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = raw.recv(1024)
            if not chunk:
                break
            head += chunk
        status = head.split(b"\r\n", 1)[0].decode()
        context = ssl.create_default_context(cadata=authority_pem)
        with context.wrap_socket(raw, server_hostname=TUNNELED_HOST) as tls:
            tls.sendall(b"hello through the relay")
            echoed = b""
            while len(echoed) < len(b"hello through the relay"):
                chunk = tls.recv(1024)
                if not chunk:
                    break
                echoed += chunk
    return status, echoed


class CodexSetupSteps:
    """The wizard and the launch as a user goes through them, with their checks; mixed into the
    tests that need a machine (`self.machine`), an installer (`self.installer`, `self.payload`)
    and the bootstrap above."""

    def offer_codex_setup(self):
        """The service's bootstrap, and the installer as its download."""
        self.service.control("/bootstrap", {"codexConfig": {"configToml": RECOMMENDED_TOML,
                                                            "authJson": RECOMMENDED_AUTH},
                                            "scenarios": SCENARIOS})
        self.service.control("/downloads", {"codexDesktop": {"windowsX64": {
            "status": "available", "downloadUrl": self.installer.url, "fileName": INSTALLER_NAME,
            "sha256": hashlib.sha256(self.payload).hexdigest(), "sizeBytes": len(self.payload)}}})

    def download_figures(self, session):
        return session.execute(
            "const panel = document.querySelector('[data-testid=assistant-setup-download-panel]');"
            "return panel ? [...panel.querySelectorAll('.setup-download-meta, .setup-download-stats strong')]"
            "  .map(e => e.textContent) : null;")

    def run_wizard_through_download(self, session, shot=None):
        """Starts the wizard with Codex missing; returns the download figures seen while it ran.
        The installer's download goes on past each of its stops once new figures with a download
        speed show; with `shot`, the window is kept as that screenshot at the first of them."""
        self.installer.watch()
        click(session, "#account-panel button", "初始化 Codex")
        seen = []

        def installing():
            nonlocal shot
            figures = self.download_figures(session)
            if figures and figures not in seen:
                seen.append(figures)
                if figures[2].endswith("/s") and self.installer.go_on() and shot:
                    screenshot(session, shot)
                    shot = None
            return self.machine.runs("powershell") and any(
                "Add-AppxPackage" in " ".join(run["args"]) for run in self.machine.runs("powershell"))

        webdriver.wait_until(installing, 90, "the installer to be installed", 0.1)
        return seen

    def set_up_codex_through_the_wizard(self, session, shots):
        """Codex missing and the user's own config.toml in place: the wizard downloads the
        installer with progress, installs it, detects Codex and writes the configuration.
        `shots` names the screenshots: a format string taking the moment."""
        codex = os.path.join(self.machine.home, ".codex")
        os.makedirs(codex)
        with open(os.path.join(codex, "config.toml"), "w") as f:
            f.write(USER_CONFIG)
        gate = self.machine.path("install-gate")
        self.machine.answer("powershell", when="Add-AppxPackage", wait_for=gate)
        self.assertFalse(os.path.exists(self.machine.codex_exe))

        seen = self.run_wizard_through_download(session, shots.format("downloading"))
        # Real progress events changed the figures while the installer downloaded.
        during = [figures for figures in seen if " / " in figures[0] and "MB" in figures[1]]
        self.assertGreaterEqual(len({tuple(f) for f in during}), 2, seen)
        self.assertTrue(any(figures[2].endswith("/s") for figures in during), seen)
        screenshot(session, shots.format("installing"))

        self.machine.install_codex()
        with open(gate, "w") as f:
            f.write("installed")
        wait_for(session, "#account-panel.active .connected-card h3", 90, "本机配置正常")
        wait_for(session, "#account-panel button", 30, "启动 Codex")
        screenshot(session, shots.format("completed"))

        # The installer went through the fake PowerShell from the download folder.
        downloaded = os.path.join(self.machine.tmp, "pelmo-downloads", INSTALLER_NAME)
        with open(downloaded, "rb") as f:
            self.assertEqual(f.read(), self.payload)
        install = [run for run in self.machine.runs("powershell") if "Add-AppxPackage" in " ".join(run["args"])]
        self.assertEqual(len(install), 1)
        self.assertIn(downloaded, " ".join(install[0]["args"]))
        self.assertEqual(self.installer.downloads, 1)

        # The files on disk hold the bootstrap's values; the user's file was backed up and kept.
        config = self.machine.read(".codex", "config.toml")
        self.assertTrue(config.startswith(USER_CONFIG.splitlines()[0] + "\n"), config)
        for line in USER_CONFIG.splitlines():
            self.assertIn(line, config.splitlines())
        self.assertIn('model_provider = "pelmo"', config)
        self.assertIn('base_url = "https://api.pelmo.test/v1"', config)
        self.assertIn('localeOverride = "zh-CN"', config)
        backups = [name for name in os.listdir(codex) if name.startswith("config.toml.pelmo-backup-")]
        self.assertEqual(len(backups), 1, os.listdir(codex))
        self.assertEqual(self.machine.read(".codex", backups[0]), USER_CONFIG)
        self.assertEqual(json.loads(self.machine.read(".codex", "auth.json")), json.loads(RECOMMENDED_AUTH))
        self.assertTrue(os.path.isdir(os.path.join(self.machine.home, "Pelmo Workspace")))
        for scenario in SCENARIOS:
            folder = os.path.join(codex, "skills", scenario["id"])
            self.assertTrue(os.path.isfile(os.path.join(folder, ".pelmo-managed")), scenario)
            self.assertEqual(json.loads(self.machine.read(".codex", "skills", scenario["id"], "manifest.json"))["id"],
                             scenario["id"])

    def launch_through_proxy(self, session, relay):
        """The launch starts Codex with the proxy's arguments; a CONNECT reaches the TLS target."""
        click(session, "#account-panel button", "启动 Codex")
        wait_for(session, "#account-panel .scene-status", 60, "Codex 已启动")
        self.assertEqual(text_of(session, "#account-panel .scene-status"), "Codex 已启动")
        launched = webdriver.wait_until(lambda: self.machine.runs("Codex.exe"), 20, "Codex to start")
        self.assertEqual(len(launched), 1, launched)
        args = launched[-1]["args"]
        proxy = [arg for arg in args if arg.startswith("--proxy-server=http://127.0.0.1:")]
        self.assertEqual(len(proxy), 1, args)
        self.assertTrue(any(arg.startswith("--proxy-bypass-list=") for arg in args), args)
        status, echoed = connect_through_proxy(int(proxy[0].rsplit(":", 1)[1]), relay.authority_pem)
        self.assertTrue(status.startswith("HTTP/1.1 200"), status)
        self.assertEqual(echoed, b"hello through the relay")


class SetupWindowTest(CodexSetupSteps, unittest.TestCase):
    def setUp(self):
        self.machine = Machine()
        self.keyring = Keyring()
        self.payload = os.urandom(3 * 1024 * 1024)
        self.installer = InstallerServer(self.payload)
        self.service = Service()
        self.service.control("/users", ACCOUNT)
        self.offer_codex_setup()
        self.relays = []

    def tearDown(self):
        for relay in self.relays:
            relay.stop()
        self.service.stop()
        self.installer.stop()
        self.keyring.stop()
        self.machine.remove()

    def relay(self, session_status=200):
        relay = Relay(session_status)
        self.relays.append(relay)
        return relay

    def program(self, relay):
        return webdriver.Program(ASSISTANT, home=self.machine.home, env=self.machine.env(self.service, relay, self.keyring),
                                 timeout=60)

    def test_setup_installs_codex_configures_it_and_launches_it_through_the_proxy(self):
        relay = self.relay()
        with self.program(relay) as program:
            session = program.session
            sign_in(session)
            self.set_up_codex_through_the_wizard(session, "window-setup-{}-1180x880.png")
            self.launch_through_proxy(session, relay)

        seen_by_relay = relay.stop()
        token = self.service.requests("/account/summary")[0]
        self.assertEqual([s["authorization"] for s in seen_by_relay["sessions"]], [token["headers"]["authorization"]])
        self.assertEqual(seen_by_relay["tunnels"], [{"targetHost": TUNNELED_HOST, "targetPort": "443"}])

    def test_failed_install_offers_the_kept_installer_and_a_refused_relay_warns(self):
        self.machine.answer("powershell", when="Add-AppxPackage", exit_code=1,
                            stderr="Add-AppxPackage : Deployment failed with HRESULT: 0x80073CF3")
        relay = self.relay(session_status=401)
        with self.program(relay) as program:
            session = program.session
            sign_in(session)
            self.run_wizard_through_download(session)
            wait_for(session, "[data-testid=assistant-manual-codex-modal]", 60)
            self.assertIn("0x80073CF3", text_of(session, "[data-testid=assistant-manual-error-detail]"))
            screenshot(session, "window-setup-manual-modal-1180x880.png")
            session.set_window_rect(width=760, height=560)
            screenshot(session, "window-setup-manual-modal-760x560.png")
            session.set_window_rect(width=1180, height=880)

            # The modal opens the kept installer through PowerShell's Start-Process.
            click(session, "[data-testid=assistant-manual-codex-modal] button", "打开安装包")
            webdriver.wait_until(lambda: not text_of(session, "[data-testid=assistant-manual-codex-modal]"), 30,
                                 "the modal to close")
            kept = os.path.join(self.machine.tmp, "pelmo-downloads", INSTALLER_NAME)
            opened = [run for run in self.machine.runs("powershell") if "Start-Process" in " ".join(run["args"])]
            self.assertEqual(len(opened), 1)
            self.assertEqual(opened[0]["args"][-1], f"'{kept}'")
            self.assertEqual(self.installer.downloads, 1)

            # The user installs Codex by hand and asks for a new detection.
            self.machine.install_codex()
            click(session, "[data-testid=assistant-init-action]")
            wait_for(session, "#account-panel button", 90, "启动 Codex")
            click(session, "#account-panel button", "启动 Codex")
            wait_for(session, "#account-panel .scene-status", 60, "Codex 已启动")
            self.assertEqual(text_of(session, "#account-panel .scene-status"),
                             "Codex 已启动，但汉化代理未连接（汉化服务认证失败，请重新登录后再试）。")
            launched = webdriver.wait_until(lambda: self.machine.runs("Codex.exe"), 20, "Codex to start")
            self.assertFalse([arg for arg in launched[-1]["args"] if arg.startswith("--proxy-server=")])

    def test_a_wizard_run_that_ends_after_its_sign_out_leaves_the_page_to_the_next_account(self):
        self.service.control("/users", OTHER_ACCOUNT)
        codex = os.path.join(self.machine.home, ".codex")
        relay = self.relay()
        with self.program(relay) as program:
            session = program.session
            session.wait_for_page()
            for ending in ("Codex stays missing", "Codex appears"):
                with self.subTest(ending=ending):
                    hold_detection_pauses(session)
                    sign_in(session)
                    click(session, "#account-panel button", "初始化 Codex")
                    # Installed; now the wizard detects again every three seconds until Codex shows.
                    wait_for(session, "#setup-panel.active .setup-note", 90, "正在确认 Codex 安装结果")
                    # The run now waits in a pause between detections, held until the test lets it
                    # go, so its next step comes after the sign-out however slow the machine is.
                    webdriver.wait_until(lambda: detection_pauses_held(session) == 1, 60, "the wizard's pause")
                    shot = "stays-missing" if ending == "Codex stays missing" else "appears"
                    screenshot(session, f"window-setup-signed-out-run-{shot}-1-waiting-1180x880.png")
                    sign_out(session)
                    record_frames(session)
                    if ending == "Codex appears":
                        # Found at the run's next detection; the next account signs in meanwhile.
                        self.machine.install_codex()
                    else:
                        # The pause ends while nobody is signed in, and the run takes its next step.
                        over = detection_pauses_over(session)
                        release_detection_pauses(session)
                        webdriver.wait_until(lambda: detection_pauses_over(session) > over, 30,
                                             "the wizard's pause to end")
                    screenshot(session, f"window-setup-signed-out-run-{shot}-2-signed-out-1180x880.png")
                    self.assertEqual(text_of(session, "#login-panel.active .auth-status"), "已退出登录")
                    self.assertIsNone(text_of(session, ".assistant-sidebar"))

                    sign_in(session, OTHER_ACCOUNT)
                    release_detection_pauses(session)
                    # The other account may start its own run once the first one has ended.
                    wait_for(session, "#account-panel button:enabled", 60, "初始化 Codex")
                    screenshot(session, f"window-setup-signed-out-run-{shot}-3-next-account-1180x880.png")
                    self.assertEqual(frames_seen(session), [["login-panel", "", False],
                                                            ["account-panel", OTHER_ACCOUNT["email"], False]])
                    self.assertEqual(text_of(session, "#account-panel .connected-card h3"), "本机配置待完成")
                    self.assertEqual(text_of(session, "#account-panel .scene-status"), "登录成功")
                    self.assertIsNone(text_of(session, "#setup-panel .setup-inline-alert"))
                    diagnostics = diagnostics_text(session)
                    self.assertEqual(error_lines(diagnostics), [])
                    self.assertIn("Codex 状态=待初始化", diagnostics)
                    # Nothing of the first account's run reached this machine after it left.
                    self.assertEqual(self.service.requests("/assistant/bootstrap"), [])
                    self.assertFalse(os.path.exists(os.path.join(codex, "auth.json")))
                    self.assertFalse(os.path.exists(os.path.join(codex, "skills")))
                    sign_out(session)

    def test_a_wizard_run_of_a_page_started_again_after_a_render_error_writes_and_installs_nothing(self):
        codex = os.path.join(self.machine.home, ".codex")
        gate = self.machine.path("install-gate")
        self.machine.answer("powershell", when="Add-AppxPackage", wait_for=gate)
        relay = self.relay()
        with self.program(relay) as program:
            session = program.session
            sign_in(session)
            # The wizard downloads the installer and waits in its install.
            self.run_wizard_through_download(session)
            screenshot(session, "window-setup-restarted-1-installing-1180x880.png")
            # A render error that nothing else catches: every signed-in frame now fails to draw
            # the expiry date, and the next change of the page draws one.
            session.execute(
                "const dates = Date.prototype.toLocaleDateString;"
                "window.pelmoRestoreDates = () => { Date.prototype.toLocaleDateString = dates; };"
                "Date.prototype.toLocaleDateString = () => { throw new Error('日期无法显示 token=e2e-render-secret'); };")
            click(session, ".assistant-nav button", "?帮助中心")
            wait_for(session, "#login-panel.active .auth-status", 30, "页面出现异常，已返回登录页，请重新登录")
            session.execute("window.pelmoRestoreDates();")
            self.assertIsNone(text_of(session, ".assistant-sidebar"))
            screenshot(session, "window-setup-restarted-2-sign-in-1180x880.png")

            # The replaced page's install ends now, Codex in place.
            self.machine.install_codex()
            with open(gate, "w") as f:
                f.write("installed")
            webdriver.wait_until(lambda: os.path.exists(gate + ".seen"), 30, "the install to go on")
            sign_in(session)
            self.assertEqual(text_of(session, "#account-panel .connected-card h3"), "本机配置待完成")
            self.assertEqual(text_of(session, "#account-panel .scene-status"), "登录成功")
            screenshot(session, "window-setup-restarted-3-signed-in-again-1180x880.png")

            # The error is kept for support, masked in what they receive.
            diagnostics = diagnostics_text(session)
            self.assertEqual(error_lines(diagnostics), ["最近错误=日期无法显示 token=e2e-render-secret"])
            wait_for(session, ".diagnostics-panel pre", 10, "最近错误=日期无法显示 token=[REDACTED]")
            self.assertNotIn("e2e-render-secret", text_of(session, ".diagnostics-panel pre"))
            session.execute("document.querySelector('.diagnostics-panel pre')"
                            ".scrollIntoView({block: 'end', behavior: 'instant'});")
            screenshot(session, "window-setup-restarted-4-diagnostics-1180x880.png")

        # Nothing of the replaced page's run reached the service or the machine after its install.
        self.assertEqual(self.service.requests("/assistant/bootstrap"), [])
        for written in ("config.toml", "auth.json", "skills"):
            self.assertFalse(os.path.exists(os.path.join(codex, written)), written)
        self.assertFalse(os.path.exists(os.path.join(self.machine.home, "Pelmo Workspace")))
        self.assertEqual(self.machine.runs("Codex.exe"), [])

    def test_error_lines_stay_one_line_and_the_copied_text_masks_the_toml_and_json_notations(self):
        # Add-AppxPackage reports its failure over two lines.
        self.machine.answer("powershell", when="Add-AppxPackage", exit_code=1,
                            stderr="Deployment failed with HRESULT: 0x80073CF3, Package failed updates.\r\n"
                                   "Windows cannot install package OpenAI.Codex because a framework is missing.")
        relay = self.relay()
        with self.program(relay) as program:
            session = program.session
            sign_in(session)
            click(session, "#account-panel button", "初始化 Codex")
            wait_for(session, "[data-testid=assistant-manual-codex-modal]", 90)
            click(session, "[data-testid=assistant-manual-codex-modal] .modal-close")
            text = diagnostics_text(session)
            start = "\n".join(text.split("\n")[:3])
            self.assertEqual(error_lines(text), [
                "最近错误=codex-install：Codex 自动安装失败，请使用手动安装兜底或联系客服；failed to install Codex msix: "
                "Deployment failed with HRESULT: 0x80073CF3, Package failed updates. "
                "Windows cannot install package OpenAI.Codex because a framework is missing."])

            # Codex installed by hand; the service's recommended config.toml then fails to parse,
            # and the TOML reader's error repeats the line with the provider's URL and a key.
            self.machine.install_codex()
            self.service.control("/bootstrap", {"scenarios": SCENARIOS, "codexConfig": {
                "configToml": 'model_provider = "pelmo"\n\n[model_providers.pelmo]\nname = "Pelmo"\n'
                              'base_url = "https://api.pelmo.test/v1" api_key = "sk-toml-e2e"\nwire_api = "responses"\n',
                "authJson": RECOMMENDED_AUTH}})
            click(session, ".assistant-nav button", "♙我的账户")
            click(session, "#account-panel button", "初始化 Codex")
            wait_for(session, "#setup-panel.active .setup-inline-alert p", 90, "当前账号连接写入失败")
            text = diagnostics_text(session)
            error = ("最近错误=config：当前账号连接写入失败，请重新执行初始化或联系支持；TOML parse error at line 5, column 40 | "
                     '5 | base_url = "https://api.pelmo.test/v1" api_key = "sk-toml-e2e" | ' + " " * 39
                     + "^ Error while parsing key-value pair: expected a comment or whitespace, saw 'a'")
            self.assertEqual(text, f"{start}\n{error}", "one error line, none of the first one's left")

            # The customer adds lines of auth.json and of a log before copying.
            paste_diagnostics(session, f'{text}\n  "OPENAI_API_KEY": "sk-json-e2e",\nlaunch: openai_api_key=sk-plain-e2e ok\n')
            masked_error = error.replace('"https://api.pelmo.test/v1"', '"[REDACTED]"').replace('"sk-toml-e2e"', '"[REDACTED]"')
            masked = f'{start}\n{masked_error}\n  "OPENAI_API_KEY": "[REDACTED]",\nlaunch: openai_api_key=[REDACTED] ok'
            webdriver.wait_until(lambda: text_of(session, ".diagnostics-panel pre") == masked + "\n", 10, "the masked preview")
            session.execute("document.querySelector('.diagnostics-panel pre').scrollIntoView({block: 'end', behavior: 'instant'});")
            screenshot(session, "window-setup-diagnostics-masked-1180x880.png")
            Page(session).click(".support-diagnostics .diagnostics-card .btn")  # a click of the user's may copy
            wait_for(session, ".support-diagnostics .status-line", 10, "已复制脱敏诊断信息，可直接发给客服。")
            copied = desktop_clipboard(program.xvfb.display)
            self.assertEqual(copied, masked)
            for secret in ("api.pelmo.test", "sk-toml-e2e", "sk-json-e2e", "sk-plain-e2e"):
                self.assertNotIn(secret, copied)

    def test_scenes_install_lands_a_managed_folder(self):
        relay = self.relay()
        with self.program(relay) as program:
            session = program.session
            sign_in(session)
            click(session, ".assistant-nav button", "✦使用场景")
            wait_for(session, "#scenes-panel.active")
            click(session, "[data-testid=assistant-scene-install-teacher-complex-learning]")
            wait_for(session, "[data-testid=assistant-scene-install-teacher-complex-learning]", 60, "已安装")
            folder = os.path.join(self.machine.home, ".codex", "skills", "basic-analysis")
            self.assertTrue(os.path.isfile(os.path.join(folder, ".pelmo-managed")))
            self.assertIn("# 分析助手", self.machine.read(".codex", "skills", "basic-analysis", "SKILL.md"))
            self.assertFalse(os.path.exists(os.path.join(self.machine.home, ".codex", "skills", "basic-writing")))
            self.assertEqual(text_of(session, "#account-panel .scene-status"), "物理老师帮你讲复杂知识 已安装到本地，可直接开始使用")


if __name__ == "__main__":
    unittest.main()
