"""The program started as a user starts it, without a driver: its window draws the page without GL
compositing, and must show what the driven window (which keeps GL compositing) shows; both are
captured from the X screen, as a person would see them, and compared pixel by pixel. What the
program's children inherit is the environment the program inherited (WebKit's own helpers learn one
switch more: that the view draws without the DMA-BUF renderer)."""

import os
import struct
import subprocess
import sys
import tempfile
import shutil
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

ASSISTANT = os.environ.get("PELMO_ASSISTANT_PATH", "")
ARTIFACTS = os.environ.get("PELMO_E2E_ARTIFACTS", tempfile.gettempdir())
CAPTURE = os.path.join(os.environ.get("PELMO_FIXTURE_DIR", ""), "screen_capture")

# The window "main" at the top left corner of a screen without a window manager.
WIDTH, HEIGHT = 1180, 880


def capture(display, workdir):
    """The screen's window area as RGB bytes."""
    path = os.path.join(workdir, "screen.ppm")
    subprocess.run([CAPTURE, path, "0", "0", str(WIDTH), str(HEIGHT)], check=True, timeout=30,
                   env={**os.environ, "DISPLAY": display, "GDK_GL": "disable"})
    with open(path, "rb") as f:
        data = f.read()
    header = f"P6\n{WIDTH} {HEIGHT}\n255\n".encode()
    assert data.startswith(header), "screen_capture wrote an unexpected header"
    return data[len(header):]


def tinted_share(pixels):
    """Share of sampled pixels in the page's tinted colours (the toolkits' grounds are grey)."""
    samples = [pixels[i:i + 3] for i in range(0, len(pixels), 3 * 7)]
    return sum(1 for p in samples if max(p) - min(p) >= 6) / len(samples)


def differing_share(a, b, tolerance=24):
    """Share of pixels of which some colour channel differs by more than `tolerance`."""
    differing = sum(1 for i in range(0, len(a), 3)
                    if max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2])) > tolerance)
    return differing / (len(a) // 3)


def settled_capture(display, workdir, timeout=60):
    """Waits until the page has painted and two captures in a row agree, and returns the last."""
    deadline = time.monotonic() + timeout
    previous = None
    while time.monotonic() < deadline:
        pixels = capture(display, workdir)
        if pixels == previous and tinted_share(pixels) > 0.25:
            return pixels
        previous = pixels
        time.sleep(0.3)
    raise TimeoutError(f"the page did not paint and settle within {timeout} s")


def write_png(path, pixels):
    rows = b"".join(b"\0" + pixels[y * WIDTH * 3:(y + 1) * WIDTH * 3] for y in range(HEIGHT))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = [entry.decode(errors="replace") for entry in f.read().split(b"\0") if entry]
    return dict(entry.split("=", 1) for entry in entries if "=" in entry)


class ShippedWindowTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="pelmo-e2e-shipped-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        os.makedirs(ARTIFACTS, exist_ok=True)

    def start(self, env_changes=None):
        """Starts the program without a driver on a display of its own; returns it and the display."""
        xvfb = webdriver.Xvfb()
        self.addCleanup(xvfb.stop)
        env = webdriver.program_environment(xvfb.display, os.path.join(self.workdir, "home"))
        for key, value in (env_changes or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        program = subprocess.Popen([ASSISTANT], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        self.addCleanup(webdriver.end_process_tree, program)
        return program, xvfb.display, env

    def shipped_window(self):
        program, display, _ = self.start()
        pixels = settled_capture(display, self.workdir)
        self.assertIsNone(program.poll(), "the program ended while its window was being captured")
        return pixels

    def driven_window(self):
        with webdriver.Program(ASSISTANT) as driven:
            driven.session.wait_for_page()
            return settled_capture(driven.xvfb.display, self.workdir)

    def test_window_without_gl_compositing_draws_what_the_composited_window_draws(self):
        shipped = self.shipped_window()
        write_png(os.path.join(ARTIFACTS, "window-without-gl-compositing.png"), shipped)
        driven = self.driven_window()
        write_png(os.path.join(ARTIFACTS, "window-with-gl-compositing.png"), driven)
        self.assertLess(differing_share(shipped, driven), 0.005,
                        "the two windows differ; see the window-*-gl-compositing.png artefacts")

    def test_children_inherit_the_environment_the_program_inherited(self):
        # The web process is started after the display is opened, so it sees what the program
        # left in its environment by then.
        for inherited in (None, "gles"):
            with self.subTest(GDK_GL=inherited):
                program, _, env = self.start({"GDK_GL": inherited})

                def web_process():
                    for pid in webdriver.descendants(program.pid):
                        try:
                            with open(f"/proc/{pid}/comm") as f:
                                if f.read().strip().startswith("WebKitWebProces"):
                                    return pid
                        except OSError:
                            continue
                    return None

                child = webdriver.wait_until(web_process, 60, "the web process to start")
                inherited_by_child = environment_of(child)
                self.assertEqual(inherited_by_child.get("GDK_GL"), inherited)
                self.assertEqual({key: inherited_by_child.get(key) for key in env}, env)
                # WebKit's own helpers, started while the view is built, also learn that the view
                # draws without the DMA-BUF renderer; nothing else is added.
                self.assertEqual(set(inherited_by_child) - set(env), {"WEBKIT_DISABLE_DMABUF_RENDERER"})
                webdriver.end_process_tree(program)


if __name__ == "__main__":
    unittest.main()
