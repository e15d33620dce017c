"""A small WebDriver client over the Python standard library, and a harness that starts the
program under Xvfb through WebKitWebDriver. Every wait is bounded; every process is cleaned up."""

import base64
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# What the driver answers when a command meets a document that is being replaced: the frame it
# ran in went away, its script was cut off by the unload, or the element it named belonged to
# the old document. The next document answers the same command.
DOCUMENT_SWAP_ERRORS = frozenset({"no such frame", "stale element reference"})


def wait_until(predicate, timeout, what, interval=0.05):
    """Calls `predicate` until it returns a true value, which it returns; an answer given while the
    document is being replaced counts as "not yet". At the deadline it says what it last saw."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except WebDriverError as error:
            if error.error not in DOCUMENT_SWAP_ERRORS:
                raise
            value, seen = None, f"the driver's answer {error}"
        else:
            seen = repr(value)
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for {what}; last saw {seen}")
        time.sleep(interval)


class FileBody:
    """A reply body streamed from a file, for bodies too large to hold in memory. `stated_length`
    replaces the file's size in Content-Length (a length that the body does not keep)."""

    def __init__(self, path, stated_length=None):
        self.path = path
        self.stated_length = stated_length

    def length(self):
        return os.path.getsize(self.path) if self.stated_length is None else self.stated_length

    def send(self, out):
        with open(self.path, "rb") as f:
            while block := f.read(1 << 20):
                out.write(block)


class LocalServer:
    """Serves fixed replies on 127.0.0.1 and records the paths asked for.

    `routes` maps a path (query included) to (status, body) or (status, body, delay), the body
    being bytes or a FileBody and the delay seconds or a threading.Event that the reply waits for
    (a minute at most); an HTML body is sent as text/html. `headers` maps a path
    to headers of its own (a Content-Type there replaces the guess). The body of a path in
    `paced` is sent in that many parts, a tenth of a second apart, so that a download takes a
    while."""

    def __init__(self):
        self.routes = {}
        self.headers = {}
        self.paced = {}
        self.requested = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requested.append(self.path)
                status, body, *delay = server.routes.get(self.path, (404, b""))
                if delay and isinstance(delay[0], threading.Event):
                    delay[0].wait(60)
                elif delay:
                    time.sleep(delay[0])
                if isinstance(body, FileBody):
                    return self.send_file(status, body)
                self.send_response(status)
                own = server.headers.get(self.path, {})
                if body.lstrip().startswith(b"<") and "Content-Type" not in own:
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                for name, value in own.items():
                    self.send_header(name, value)
                if status != 204:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if status == 204 or not body:
                    return
                parts = server.paced.get(self.path, 1)
                size = -(-len(body) // parts)
                for start in range(0, len(body), size):
                    self.wfile.write(body[start:start + size])
                    self.wfile.flush()
                    if parts > 1:
                        time.sleep(0.1)

            def send_file(self, status, body):
                self.send_response(status)
                self.send_header("Content-Length", str(body.length()))
                self.end_headers()
                try:
                    body.send(self.wfile)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client stopped reading (at the stated length, or on a failure)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Xvfb:
    """A private X display; the server reports the display number it chose. Its start costs about
    a second of CPU time and took up to 18 s on two loaded cores."""

    def __init__(self, width=1600, height=1200, timeout=60):
        read_end, write_end = os.pipe()
        errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=errors)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + timeout
        os.set_blocking(read_end, False)
        while not number.endswith(b"\n"):
            ended = self.process.poll()
            if time.monotonic() > deadline or ended is not None:
                os.close(read_end)
                self.stop()
                errors.seek(0)
                said = errors.read().decode(errors="replace").strip()
                errors.close()
                how = f"ended with {ended}" if ended is not None else f"ran {timeout} s"
                raise TimeoutError(f"Xvfb {how} without reporting its display; it said: {said}")
            try:
                chunk = os.read(read_end, 16)
                number += chunk
            except BlockingIOError:
                time.sleep(0.02)
        os.close(read_end)
        errors.close()
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()  # a killed process always ends; on a loaded machine it can take over 5 s


def descendants(pid):
    """Process ids of every living descendant of `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class Session:
    """One WebDriver session of WebKitWebDriver driving the program."""

    def __init__(self, driver_url, session_id, timeout):
        self.url = driver_url
        self.id = session_id
        self.timeout = timeout

    def request(self, method, path, body=None, timeout=None):
        return request(self.url, method, f"/session/{self.id}{path}", body, timeout or self.timeout)

    def navigate(self, url):
        self.request("POST", "/url", {"url": url})

    def current_url(self):
        return self.request("GET", "/url")

    def title(self):
        return self.request("GET", "/title")

    def execute(self, script, *args):
        return self.request("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_before_exit(self, script, *args):
        """Runs a script that starts what ends the program. On a loaded machine the program can
        end before the driver has the script's answer, which is no failure: the caller looks at
        how the program ended."""
        try:
            self.execute(script, *args)
        except (OSError, WebDriverError):
            pass

    def execute_async(self, script, *args, timeout=None):
        """`script` ends by calling arguments[arguments.length - 1] with its result. A `timeout`
        in seconds beyond the session's own also sets the driver's script time-out."""
        if timeout is not None:
            self.request("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.request("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def invoke(self, command, args=None):
        """Calls the page bridge; returns ("ok", value) or ("error", value)."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__PELMO__.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['error', e]));",
            command, args if args is not None else {})

    def wait_for_page(self, timeout=None):
        """Waits until the document has loaded and its root element (if any) has been rendered into."""
        script = ("const root = document.getElementById('root');"
                  "return document.readyState === 'complete' && (!root || root.childElementCount > 0);")
        wait_until(lambda: self.execute(script), timeout or self.timeout, "the page to render", interval=0.2)

    def click(self, css):
        """Clicks the first element that the CSS selector finds, as the user would."""
        found = self.request("POST", "/element", {"using": "css selector", "value": css})
        element = next(iter(found.values()))
        self.request("POST", f"/element/{element}/click", {})

    def window_rect(self):
        return self.request("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.request("POST", "/window/rect", rect)

    # The window paints the whole page into an image and encodes it as PNG: on two loaded cores
    # one capture took up to 13 s, and once past 30 s.
    SCREENSHOT_TIMEOUT = 120

    def screenshot(self, path):
        data = self.request("GET", "/screenshot", timeout=max(self.timeout, self.SCREENSHOT_TIMEOUT))
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close_window(self):
        return self.request("DELETE", "/window")

    def delete(self):
        return request(self.url, "DELETE", f"/session/{self.id}", None, self.timeout)


def request(base, method, path, body, timeout):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as response:
            payload = json.loads(response.read() or b"{}")
    except urllib.error.HTTPError as error:
        payload = json.loads(error.read() or b"{}")
        value = payload.get("value", {})
        raise WebDriverError(error.code, value.get("error"), value.get("message")) from None
    return payload.get("value")


def memory_kib(pid):
    """The memory figures of a process from /proc/<pid>/status (VmRSS, VmHWM, RssAnon...) in KiB."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if value.strip().endswith(" kB"):
                figures[name] = int(value.split()[0])
    return figures


def reset_peak_memory(pid):
    """Starts VmHWM (the peak resident memory) again from the current resident memory."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def program_environment(display, home, extra=None):
    """The environment of a program on `display` whose HOME and XDG folders are `home`'s."""
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "NO_AT_BRIDGE": "1",
    })
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra or {})
    return env


def end_process_tree(process):
    """Ends a started process and every descendant it left, by their process ids."""
    leftovers = descendants(process.pid)
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()  # a killed process always ends; on a loaded machine it can take over 5 s
    for pid in leftovers:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class Program:
    """The program started by WebKitWebDriver under a private Xvfb display.

    The driver starts a small wrapper that runs the program and records its exit code and its
    standard error, so that a test can see how the program ended and what it said. HOME (and with
    it the web view's data folder) is private to the test unless one is passed in."""

    def __init__(self, assistant, home=None, env=None, timeout=30):
        self.assistant = assistant
        self.timeout = timeout
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="pelmo-e2e-home-")
        self.workdir = tempfile.mkdtemp(prefix="pelmo-e2e-run-")
        self.exit_file = os.path.join(self.workdir, "exit-code")
        self.error_file = os.path.join(self.workdir, "standard-error")
        self.extra_env = env or {}
        self.xvfb = None
        self.driver = None
        self.session = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, failure, *exc):
        if failure is not None:
            # What the program said and how it ended, for the failure's report.
            lines = "".join(f"  {line}\n" for line in self.error_lines())
            print(f"the program's exit code: {self.exit_code_now()}; its standard error:\n{lines}", file=sys.stderr)
        self.stop()

    def start(self):
        self.xvfb = Xvfb()
        wrapper = os.path.join(self.workdir, "run-assistant")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n"$PELMO_E2E_ASSISTANT" "$@" 2>>"$PELMO_E2E_ERROR_FILE"\n'
                    'echo $? > "$PELMO_E2E_EXIT_FILE"\n')
        os.chmod(wrapper, 0o755)
        env = program_environment(self.xvfb.display, self.home, {
            "PELMO_E2E_ASSISTANT": self.assistant,
            "PELMO_E2E_EXIT_FILE": self.exit_file,
            "PELMO_E2E_ERROR_FILE": self.error_file,
            **self.extra_env,
        })
        port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        driver_url = f"http://127.0.0.1:{port}"

        def ready():
            try:
                request(driver_url, "GET", "/status", None, 2)
                return True
            except (OSError, WebDriverError):
                return False

        wait_until(ready, self.timeout, "WebKitWebDriver to listen")
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": wrapper, "args": ["--automation"]}}}}
        value = request(driver_url, "POST", "/session", capabilities, self.timeout)
        self.session = Session(driver_url, value["sessionId"], self.timeout)
        return self.session

    def pid(self):
        """The process id of the program itself (not of its wrapper or the web view's helpers)."""
        program = os.path.realpath(self.assistant)
        for pid in descendants(self.driver.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == program:
                    return pid
            except OSError:
                continue
        raise RuntimeError("the program is not running")

    def own_threads(self):
        """The ids of the threads, running now, that carry the program's main thread's name: the
        threads its own commands start, beside a few of the libraries' that keep it."""
        pid = self.pid()
        names = {}
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    names[int(task)] = f.read()
            except OSError:
                continue  # it has just ended
        return {tid for tid, name in names.items() if tid != pid and name == names.get(pid)}

    def error_lines(self):
        """The whole lines the program has written to its standard error so far."""
        try:
            with open(self.error_file, encoding="utf-8", errors="replace") as f:
                return f.read().split("\n")[:-1]
        except OSError:
            return []

    def refused(self, what):
        """The addresses the window has refused as `what` ("a download", "a page from elsewhere"),
        in order, from the lines it writes as it refuses them."""
        prefix = f"refused {what}: "
        return [line[len(prefix):] for line in self.error_lines() if line.startswith(prefix)]

    def wait_for_refusals(self, what, count, timeout=30):
        """Waits until the window has refused `count` addresses as `what`; returns all it refused."""
        def enough():
            seen = self.refused(what)
            return seen if len(seen) >= count else None
        return wait_until(enough, timeout, f"the window to refuse {count} as {what}")

    def exit_code_now(self):
        """The program's exit code, or None while it runs."""
        try:
            with open(self.exit_file) as f:
                text = f.read().strip()
            return int(text) if text else None
        except OSError:
            return None

    def exit_code(self, timeout=20):
        """Waits for the program to end and returns its exit code (which may be 0)."""
        deadline = time.monotonic() + timeout
        while (code := self.exit_code_now()) is None:
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out after {timeout} s waiting for the program to end")
            time.sleep(0.05)
        return code

    def stop(self):
        if self.session is not None:
            try:
                self.session.delete()
            except (OSError, WebDriverError):
                pass
            self.session = None
        if self.driver is not None:
            end_process_tree(self.driver)
            self.driver = None
        if self.xvfb is not None:
            self.xvfb.stop()
            self.xvfb = None
        shutil.rmtree(self.workdir, ignore_errors=True)
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)
