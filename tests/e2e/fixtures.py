"""Local stand-ins the window tests start: the service fixture (the same program the page tests
use) and a private keyring on a bus of its own; and the desktop's clipboard as another program
reads it."""

import json
import os
import secrets
import shutil
import subprocess
import tempfile
import urllib.request

from webdriver import wait_until

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE_PROGRAM = os.path.join(REPO, "tests", "fixtures", "service", "pelmo_service.mjs")


class Service:
    """tests/fixtures/service/pelmo_service.mjs on a port the system chose; no CORS headers."""

    def __init__(self):
        self.process = subprocess.Popen(["node", SERVICE_PROGRAM], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            self.stop()
            raise RuntimeError("the service fixture did not start")
        self.origin = f"http://127.0.0.1:{json.loads(line)['port']}"
        self.api_base_url = self.origin + "/api"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.origin + "/__control" + path, data=data,
                                         method="GET" if body is None else "POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def requests(self, path=None):
        return [r for r in self.control("/requests") if path is None or r["path"] == path]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        if self.process.stdout:
            self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Keyring:
    """gnome-keyring-daemon with an unlocked login keyring on a private D-Bus session bus, so that
    the program's credential store writes nowhere but here."""

    def __init__(self, timeout=20):
        self.root = tempfile.mkdtemp(prefix="pelmo-e2e-keyring-")
        self.bus = self.daemon = None
        for name in ("data", "runtime"):
            os.makedirs(os.path.join(self.root, name), mode=0o700)
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>session</type><listen>unix:path={self.root}/bus</listen>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        try:
            self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.address = self.bus.stdout.readline().strip()
            if not self.address:
                raise RuntimeError("dbus-daemon did not start")
            self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
                                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, env=self.environment())
            self.daemon.stdin.write(secrets.token_hex(12).encode())
            self.daemon.stdin.close()
            wait_until(self._ready, timeout, "the private keyring", interval=0.1)
        except BaseException:
            self.stop()
            raise

    def environment(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL")}
        env.update({"DBUS_SESSION_BUS_ADDRESS": self.address,
                    "XDG_DATA_HOME": os.path.join(self.root, "data"),
                    "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime")})
        return env

    def stored_token(self, account):
        """What the credential store holds for `account`, read by the program's own command:
        {"ok": token} or {"ok": None}."""
        out = subprocess.run([os.environ["PELMO_INVOKE_PATH"], "load_assistant_session", json.dumps({"account": account})],
                             capture_output=True, text=True, env=self.environment(), timeout=30)
        return json.loads(out.stdout)

    def _ready(self):
        owner = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"],
                               capture_output=True, text=True, env=self.environment())
        return "boolean true" in owner.stdout and os.path.exists(
            os.path.join(self.root, "data", "keyrings", "login.keyring"))

    def stop(self):
        for process in (self.daemon, self.bus):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        if self.bus is not None and self.bus.stdout:
            self.bus.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def desktop_clipboard(display):
    """The clipboard's text as another program on the display reads it."""
    result = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env={**os.environ, "DISPLAY": display},
                            capture_output=True, timeout=10, check=True)
    return result.stdout.decode()
