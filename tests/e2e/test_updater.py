"""The updater plugin in the real program: a local manifest server offers an update, the page
downloads it with progress on a channel, the package's minisign signature is checked with the
configured key, and only a verified package is started."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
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


def minisign(*args):
    subprocess.run(["minisign", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, timeout=30)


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

    def signature(self, key, *extra):
        out = self.path("package.sh.minisig")
        minisign("-S", "-s", self.path(f"{key}.key"), "-m", self.path("package.sh"), "-x", out,
                 "-t", "pelmo e2e package", *extra)
        with open(out, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def offer(self, version, signature, package=None):
        manifest = {
            "version": version,
            "notes": "fixes",
            "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {"linux-x86_64": {"url": self.server.url + "/pelmo/package.sh", "signature": signature}},
        }
        self.server.routes["/pelmo/latest.json"] = (200, json.dumps(manifest).encode())
        self.server.routes["/pelmo/package.sh"] = (200, package if package is not None else self.package)

    def update_env(self):
        return {
            "PELMO_E2E_UPDATE_ENDPOINT": self.server.url + "/pelmo/latest.json",
            "PELMO_E2E_UPDATE_PUBKEY": self.pubkey,
            "PELMO_E2E_UPDATE_MARKER": self.marker,
            "TMPDIR": self.dir,
        }


class UpdaterTest(UpdateFixture, unittest.TestCase):
    def program(self):
        return webdriver.Program(ASSISTANT, env=self.update_env())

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

                    program.session.execute(
                        "setTimeout(() => window.__PELMO__.invoke('plugin:updater|install', {rid: arguments[0]}), 100);"
                        "return true;", update["rid"])
                    self.assertEqual(program.exit_code(), 0)
                    webdriver.wait_until(lambda: os.path.exists(self.marker), 10, "the installer to run")

    def test_download_and_install_starts_the_installer_and_ends_the_program(self):
        self.offer("1.1.9-beta.1+7", self.signature("project"))
        with self.program() as program:
            program.session.execute(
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
        cases = [
            ("signed with another key", self.signature("other"), None),
            ("tampered after signing", self.signature("project"), tampered),
        ]
        with self.program() as program:
            for name, signature, package in cases:
                with self.subTest(name):
                    self.offer("1.2.0", signature, package)
                    result = program.session.execute_async(CHECK_AND_DOWNLOAD, "plugin:updater|download_and_install")
                    self.assertEqual(result[0], "error", result)
                    self.assertIsInstance(result[1], str)
                    self.assertFalse(os.path.exists(self.marker))
            # The program is still running and answering.
            self.assertEqual(program.session.invoke("plugin:app|version"), ["ok", "1.1.8"])


if __name__ == "__main__":
    unittest.main()
