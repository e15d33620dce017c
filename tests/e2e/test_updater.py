"""The updater plugin in the real program: a local manifest server offers an update, the page
downloads it with progress on a channel, the package's minisign signature is checked with the
configured key, and only a verified package is started."""

import base64
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

ASSISTANT = os.environ.get("PELMO_ASSISTANT_PATH", "")

CHECK_AND_DOWNLOAD = """
const done = arguments[arguments.length - 1];
(async () => {
  const update = await window.__PELMO__.invoke('plugin:updater|check', {});
  if (update === null) return done(['none']);
  const events = [];
  const channel = new window.__PELMO__.Channel(message => events.push(message));
  await window.__PELMO__.invoke(arguments[0], {rid: update.rid, onEvent: channel});
  done(['ok', update, events]);
})().catch(error => done(['error', error]));
"""


# One download for an update the page already holds; the channel's messages are counted, not kept.
DOWNLOAD = """
const done = arguments[arguments.length - 1];
const [command, rid] = arguments;
const seen = {started: null, progress: 0, received: 0, last: null};
const channel = new window.__PELMO__.Channel(message => {
  if (message.event === 'Started') seen.started = message.data;
  if (message.event === 'Progress') { seen.progress += 1; seen.received += message.data.chunkLength; }
  seen.last = message.event;
});
window.__PELMO__.invoke(command, {rid, onEvent: channel})
  .then(() => done(['ok', seen]), error => done(['error', error, seen]));
"""


def minisign(*args):
    subprocess.run(["minisign", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, timeout=120)


class UpdateFixture:
    """A local manifest server, a project key and another key, and a package that leaves a mark
    when it runs. Mixed into the test classes that update the program."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pelmo-e2e-update-")
        self.marker = os.path.join(self.dir, "installer-ran")
        for name in ("project", "other"):
            minisign("-G", "-W", "-f", "-p", self.path(f"{name}.pub"), "-s", self.path(f"{name}.key"))
        # The "installer": a program that leaves a mark when it runs.
        self.package = b'#!/bin/sh\necho started > "$PELMO_E2E_UPDATE_MARKER"\n' + b"# padding\n" * 20000
        with open(self.path("package.sh"), "wb") as f:
            f.write(self.package)
        self.server = webdriver.LocalServer()
        with open(self.path("project.pub"), "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_package(self, name, mark, size=0):
        """A program that writes `mark` to the marker file when it runs, padded with zeros to `size`
        bytes (a sparse file: the padding takes no disk here)."""
        head = b'#!/bin/sh\necho ' + mark + b' > "$PELMO_E2E_UPDATE_MARKER"\nexit 0\n'
        with open(self.path(name), "wb") as f:
            f.write(head)
            f.truncate(max(size, len(head)))
        return self.path(name)

    def signature(self, key, *extra, package="package.sh"):
        out = self.path(package + ".minisig")
        minisign("-S", "-s", self.path(f"{key}.key"), "-m", self.path(package), "-x", out,
                 "-t", "pelmo e2e package", *extra)
        with open(out, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def update_folders(self):
        """The private folders the updater keeps its downloads in (TMPDIR is the fixture's folder)."""
        return sorted(glob.glob(self.path("pelmo-update-*")))

    def install_and_wait(self, program, rid):
        """Installs the downloaded update: the program ends with 0 and the installer runs."""
        program.session.execute_before_exit(
            "setTimeout(() => window.__PELMO__.invoke('plugin:updater|install', {rid: arguments[0]}), 100);"
            "return true;", rid)
        self.assertEqual(program.exit_code(), 0)
        webdriver.wait_until(lambda: os.path.exists(self.marker), 10, "the installer to run")

    def marker_text(self):
        with open(self.marker, "rb") as f:
            return f.read().strip()

    def offer(self, version, signature, package=None):
        manifest = {
            "version": version,
            "notes": "fixes",
            "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {"linux-x86_64": {"url": self.server.url + "/pelmo/package.sh", "signature": signature}},
        }
        self.server.routes["/pelmo/latest.json"] = (200, json.dumps(manifest).encode())
        self.server.routes["/pelmo/package.sh"] = (200, package if package is not None else self.package)

    def program(self):
        return webdriver.Program(ASSISTANT, env=self.update_env())

    def update_env(self):
        return {
            "PELMO_E2E_UPDATE_ENDPOINT": self.server.url + "/pelmo/latest.json",
            "PELMO_E2E_UPDATE_PUBKEY": self.pubkey,
            "PELMO_E2E_UPDATE_MARKER": self.marker,
            "TMPDIR": self.dir,
        }


class UpdaterTest(UpdateFixture, unittest.TestCase):
    def test_update_is_found_downloaded_with_progress_verified_and_started(self):
        for form in ([], ["-l"]):  # prehashed, then legacy signature
            with self.subTest(form=form):
                if os.path.exists(self.marker):
                    os.remove(self.marker)
                self.offer("1.2.0", self.signature("project", *form))
                with self.program() as program:
                    result = program.session.execute_async(CHECK_AND_DOWNLOAD, "plugin:updater|download")
                    self.assertEqual(result[0], "ok", result)
                    update, events = result[1], result[2]
                    self.assertEqual((update["currentVersion"], update["version"], update["body"], update["date"]),
                                     ("1.1.8", "1.2.0", "fixes", "2026-12-01T10:00:00Z"))
                    self.assertEqual(update["rawJson"]["version"], "1.2.0")
                    self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": len(self.package)}})
                    self.assertEqual(events[-1]["event"], "Finished")
                    chunks = events[1:-1]
                    self.assertTrue(chunks and all(e["event"] == "Progress" for e in chunks), events)
                    self.assertEqual(sum(e["data"]["chunkLength"] for e in chunks), len(self.package))
                    self.assertFalse(os.path.exists(self.marker), "downloading alone starts nothing")

                    self.install_and_wait(program, update["rid"])

    def test_download_and_install_starts_the_installer_and_ends_the_program(self):
        self.offer("1.1.9-beta.1+7", self.signature("project"))
        with self.program() as program:
            program.session.execute_before_exit(
                "(async () => {"
                "  const update = await window.__PELMO__.invoke('plugin:updater|check', {});"
                "  const channel = new window.__PELMO__.Channel(() => {});"
                "  await window.__PELMO__.invoke('plugin:updater|download_and_install', {rid: update.rid, onEvent: channel});"
                "})(); return true;")
            self.assertEqual(program.exit_code(), 0)
            webdriver.wait_until(lambda: os.path.exists(self.marker), 10, "the installer to run")

    def test_no_update_is_offered_for_204_or_a_version_not_above_the_running_one(self):
        with self.program() as program:
            self.server.routes["/pelmo/latest.json"] = (204, b"")
            self.assertEqual(program.session.invoke("plugin:updater|check"), ["ok", None])
            for version in ("1.1.8", "1.1.7", "1.1.8-rc.1", "0.9.0"):
                self.offer(version, self.signature("project"))
                self.assertEqual(program.session.invoke("plugin:updater|check"), ["ok", None], version)
            self.server.routes["/pelmo/latest.json"] = (500, b"{}")
            status, message = program.session.invoke("plugin:updater|check")
            self.assertEqual(status, "error")
            self.assertTrue(message, "a failed endpoint fails the check with a text")

    def test_a_package_whose_signature_does_not_verify_is_never_started(self):
        tampered = self.package.replace(b"started", b"hacked!")
        longer = webdriver.FileBody(self.path("package.sh"), stated_length=len(self.package) - 10)
        mismatch = "the package does not match its signature"
        cases = [
            ("signed with another key", self.signature("other"), None, "the signature was made with a different key"),
            ("tampered after signing", self.signature("project"), tampered, mismatch),
            # The HTTP client reads no further than the stated length: what is checked is cut short.
            # (The updater's own guard against a longer body is reached in the unit tests.)
            ("longer than its stated length", self.signature("project"), longer, mismatch),
        ]
        with self.program() as program:
            for name, signature, package, error in cases:
                with self.subTest(name):
                    self.offer("1.2.0", signature, package)
                    result = program.session.execute_async(CHECK_AND_DOWNLOAD, "plugin:updater|download_and_install")
                    self.assertEqual(result[0], "error", result)
                    self.assertTrue(result[1].startswith(error), result)
                    self.assertFalse(os.path.exists(self.marker))
                    self.assertEqual(self.update_folders(), [], "a refused package leaves nothing behind")
            # The program is still running and answering.
            self.assertEqual(program.session.invoke("plugin:app|version"), ["ok", "1.1.8"])

    def test_a_temporary_folder_another_user_could_replace_things_in_is_refused_before_the_download(self):
        open_folder = self.path("open")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o777)
        self.offer("1.2.0", self.signature("project"))
        with webdriver.Program(ASSISTANT, env={**self.update_env(), "TMPDIR": open_folder}) as program:
            result = program.session.execute_async(CHECK_AND_DOWNLOAD, "plugin:updater|download_and_install")
            self.assertEqual(result, ["error", f"refused the folder {open_folder}: another user can replace it"])
            self.assertNotIn("/pelmo/package.sh", self.server.requested, "nothing was downloaded")
            self.assertEqual(glob.glob(os.path.join(open_folder, "pelmo-update-*")), [])
            self.assertFalse(os.path.exists(self.marker))

    def test_the_package_started_is_the_one_verified_whatever_later_downloads_do(self):
        tampered = self.package.replace(b"started", b"hacked!")
        with self.program() as program:
            self.offer("1.2.0", self.signature("project"))
            status, update = program.session.invoke("plugin:updater|check")
            self.assertEqual(status, "ok", update)
            folders = []
            steps = [
                ("verified", self.package, "ok"),
                # A second verified download takes the place of the first, whose folder goes.
                ("verified again", self.package, "ok"),
                # A later download that fails leaves the verified package as it was.
                ("tampered", tampered, "error"),
            ]
            for name, package, outcome in steps:
                with self.subTest(name):
                    self.offer("1.2.0", self.signature("project"), package)
                    result = program.session.execute_async(DOWNLOAD, "plugin:updater|download", update["rid"])
                    self.assertEqual(result[0], outcome, result)
                    self.assertEqual(len(self.update_folders()), 1, self.update_folders())
                    folders.append(self.update_folders()[0])
            self.assertEqual(len(set(folders)), 2, folders)
            self.assertEqual(folders[1], folders[2])
            self.install_and_wait(program, update["rid"])
            self.assertEqual(self.marker_text(), b"started")


class PeakSampler:
    """Samples one memory figure of a process every few milliseconds on a thread of its own."""

    def __init__(self, pid, figure):
        self.pid, self.figure = pid, figure
        self.peak = webdriver.memory_kib(pid)[figure]
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, webdriver.memory_kib(self.pid)[self.figure])
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


class LargePackageUpdateTest(UpdateFixture, unittest.TestCase):
    """A package of several hundred MiB goes to disk as it arrives and is checked there: the
    program's memory stays flat, a package that fails its check is refused, a verified one starts."""

    SIZE = 320 << 20
    GROWTH_LIMIT_KIB = 64 << 10

    def download(self, program, pid, signature, package):
        """Offers the package, downloads it, and answers the result with the memory it took: the
        growth of the peak resident memory and of the largest anonymous memory seen, in KiB."""
        self.offer("1.2.0", signature, webdriver.FileBody(package))
        status, update = program.session.invoke("plugin:updater|check")
        self.assertEqual(status, "ok", update)
        before = webdriver.memory_kib(pid)
        webdriver.reset_peak_memory(pid)
        sampler = PeakSampler(pid, "RssAnon")
        try:
            result = program.session.execute_async(DOWNLOAD, "plugin:updater|download", update["rid"], timeout=300)
        finally:
            anonymous_peak = sampler.stop()
        after = webdriver.memory_kib(pid)
        growth = {"resident": after["VmHWM"] - before["VmRSS"], "anonymous": anonymous_peak - before["RssAnon"]}
        print(f"\n{self.id()}: VmRSS before {before['VmRSS'] // 1024} MiB, peak VmHWM {after['VmHWM'] // 1024} MiB "
              f"(growth {growth['resident'] / 1024:.1f} MiB), RssAnon peak growth {growth['anonymous'] / 1024:.1f} MiB",
              file=sys.stderr, flush=True)
        return update, result, growth

    def test_memory_stays_flat_while_a_large_package_is_downloaded_checked_and_started(self):
        package = self.write_package("large.sh", b"started", self.SIZE)
        tampered = self.write_package("tampered.sh", b"hacked!", self.SIZE)
        prehashed = self.signature("project", package="large.sh")
        legacy = self.signature("project", "-l", package="large.sh")
        # A legacy signature covers the file itself: it is checked over a mapping of the file, whose
        # pages the system may drop and read again, so only anonymous memory counts for it.
        cases = [
            ("tampered", prehashed, tampered, "error", ("resident", "anonymous")),
            ("legacy signature", legacy, package, "ok", ("anonymous",)),
            ("prehashed signature", prehashed, package, "ok", ("resident", "anonymous")),
        ]
        with self.program() as program:
            pid = program.pid()
            for name, signature, body, outcome, figures in cases:
                with self.subTest(name):
                    update, result, growth = self.download(program, pid, signature, body)
                    self.assertEqual(result[0], outcome, result[:2])
                    seen = result[-1]
                    self.assertEqual(seen["started"], {"contentLength": self.SIZE})
                    self.assertEqual(seen["received"], self.SIZE)
                    self.assertGreater(seen["progress"], 1)
                    self.assertEqual(seen["last"], "Finished")
                    for figure in figures:
                        self.assertLess(growth[figure], self.GROWTH_LIMIT_KIB, (figure, growth))
            self.assertEqual(program.session.invoke("plugin:app|version"), ["ok", "1.1.8"])
            # The two verified packages wait on disk; the refused one is gone.
            self.assertEqual(len(self.update_folders()), 2, self.update_folders())
            self.install_and_wait(program, update["rid"])
            self.assertEqual(self.marker_text(), b"started")


if __name__ == "__main__":
    unittest.main()
