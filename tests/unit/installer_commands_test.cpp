/*
 * Drives the installer commands against a fake powershell on PATH and a local HTTP server. A file
 * is downloaded into a folder under TMPDIR, verified, then either installed through
 * Add-AppxPackage when it is an msix package or opened through Start-Process. The fixture points
 * TMPDIR at a temporary directory and installs the fake, whose recorded runs show the exact
 * arguments passed. A recording sink captures the progress events, and the tests check their
 * phases and payloads. An already downloaded file is reused without any fetch.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "commands/installer.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/local_http_server.hpp"
#include "testkit/recording_event_sink.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using pelmo::ipc::InstallerDownloadInput;
using pelmo::testkit::FakeAnswer;
using pelmo::testkit::FakePrograms;
using pelmo::testkit::LocalHttpServer;
using pelmo::testkit::RecordingEventSink;
using pelmo::testkit::ScopedEnv;
using pelmo::testkit::ScriptedResponse;
using pelmo::testkit::TempDir;

// The msix script up to the opening quote of the path; the path literal sits between this and the
// tail, and the tail starts with the closing quote.
const std::string msix_script_head =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $ErrorActionPreference = 'Stop'; try { "
    "Add-AppxPackage -ForceApplicationShutdown -Path '";
// The rest of the script: on failure it writes the exception, inner exception and error details to
// standard error and exits with 1, which is what the command's error text is built from.
const std::string msix_script_tail =
    "' -ErrorAction Stop } catch { [Console]::Error.WriteLine($_.Exception.Message); if "
    "($_.Exception.InnerException) { [Console]::Error.WriteLine($_.Exception.InnerException.Message) }; if "
    "($_.ErrorDetails) { [Console]::Error.WriteLine($_.ErrorDetails.Message) }; exit 1 }";
const std::string open_script =
    "& { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Start-Process -FilePath $args[0] }";

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Reads back a single-quoted PowerShell literal the way PowerShell does: the plain quote and the
// typographic ones all end the string, so each must come doubled to stand for itself.
std::string unquote_powershell(std::string_view literal) {
  // Malformed input returns a marker string instead of failing, so the mismatch shows up in the
  // calling EXPECT_EQ.
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return "<not quoted>";
  literal = literal.substr(1, literal.size() - 2);
  static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  for (std::size_t i = 0; i < literal.size();) {
    bool quote_found = false;
    for (std::string_view quote : quotes) {
      if (!literal.substr(i).starts_with(quote)) continue;
      // A quote not followed by the same quote would end the literal early in PowerShell, so it is
      // reported as a lone quote. Example: the literal `'it''s'` reads back as `it's`.
      if (!literal.substr(i + quote.size()).starts_with(quote)) return "<lone quote>";
      out += quote;
      i += 2 * quote.size();
      quote_found = true;
      break;
    }
    if (!quote_found) out += literal[i++];
  }
  return out;
}

// The six arguments expected for an msix install; the whole script, with the quoted path inside
// it, is the last one.
std::vector<std::string> msix_args(const std::string& quoted_path) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          msix_script_head + quoted_path + msix_script_tail};
}

// The path goes as its own argument after the script, which reads it from $args[0]. Only the plain
// apostrophe is doubled here, which suffices for the paths these tests open.
std::vector<std::string> open_args(const fs::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  quoted += "'";
  return {"-NoProfile", "-NonInteractive", "-Command", open_script, quoted};
}

// The progress payload as the commands emit it; bytesPerSecond is always null in these
// expectations, and total and percent may be null.
ordered_json progress(std::string_view file_name, std::string_view phase, std::uint64_t downloaded,
                      ordered_json total, ordered_json percent) {
  return ordered_json{{"fileName", file_name}, {"phase", phase},   {"downloadedBytes", downloaded},
                      {"totalBytes", total},   {"percent", percent}, {"bytesPerSecond", nullptr}};
}

class InstallerCommands : public ::testing::Test {
 protected:
  // temp_ must stay declared before tmpdir_: members are built in declaration order, and tmpdir_
  // reads temp_'s path.
  TempDir temp_;
  ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  FakePrograms fakes_;
  LocalHttpServer server_;
  RecordingEventSink sink_;

  void SetUp() override { fakes_.install("powershell"); }

  // The download folder the commands use, under the temporary TMPDIR.
  fs::path folder() const { return temp_.path() / "pelmo-downloads"; }

  // Scripts the body at /installer and returns an input pointing there with no digest.
  InstallerDownloadInput serve(const std::string& file_name, std::string body) {
    ScriptedResponse response;
    response.body = std::move(body);
    server_.set_response("/installer", response);
    return InstallerDownloadInput{server_.url("/installer"), file_name, std::nullopt};
  }
};

TEST_F(InstallerCommands, MsixPathWithQuotesReachesAddAppxPackageIntact) {
  // One name with a plain apostrophe, one with typographic quotes, and one that already holds a
  // doubled quote, which must come out as four quotes in the literal.
  const std::string names[] = {"Codex's build.msix", "Codex\u2019s \u2018new\u2019 build.msix", "O''Brien.msix"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    RecordingEventSink sink;
    auto input = serve(name, "package bytes");
    std::size_t runs_before = fakes_.runs().size();
    auto result = pelmo::commands::install_codex_download(input, sink);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->path, folder() / name);

    auto runs = fakes_.runs();
    // Each install must start powershell exactly once, so the run is compared against the count
    // taken before it.
    ASSERT_EQ(runs.size(), runs_before + 1);
    const auto& run = runs.back();
    EXPECT_EQ(run.program, "powershell");
    ASSERT_EQ(run.args.size(), 6u);
    const std::string& script = run.args[5];
    ASSERT_TRUE(script.starts_with(msix_script_head)) << script;
    ASSERT_TRUE(script.ends_with(msix_script_tail)) << script;
    // The outer quotes are put back around the text between head and tail, so unquoting it must
    // give the saved file's path exactly.
    std::string literal = "'" + script.substr(msix_script_head.size(),
                                              script.size() - msix_script_head.size() - msix_script_tail.size()) + "'";
    EXPECT_EQ(unquote_powershell(literal), (folder() / name).string());
    EXPECT_EQ(run.args, msix_args(literal.substr(1, literal.size() - 2)));

    // 13 bytes: the install event reports this both as downloaded and as total, with percent 100.
    const std::uint64_t size = std::string("package bytes").size();
    auto phases = sink.phases();
    // At least a download event, then verify, install and done at the end; the download phase may
    // repeat before them.
    ASSERT_GE(phases.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(phases.end() - 3, phases.end()),
              (std::vector<std::string>{"verify", "install", "done"}));
    EXPECT_EQ(phases.front(), "download");
    auto events = sink.events();
    EXPECT_EQ(events[events.size() - 2].payload, progress(name, "install", size, size, 100));
    EXPECT_EQ(events.back().payload, progress(name, "done", 0, nullptr, nullptr));
  }
}

// A failed Add-AppxPackage turns both outputs into the error. Standard error comes first, then
// standard output, each trimmed at its ends and joined by a space. Whitespace-only output counts
// as none, no output drops the colon, and an invalid UTF-8 byte becomes the replacement character.
TEST_F(InstallerCommands, MsixFailureCarriesBothOutputs) {
  struct Case {
    const char* name;
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::string error;
  };
  const Case cases[] = {
      {"both outputs", " Installing...\n", "Deployment failed with HRESULT: 0x80073CF3\r\nPackage conflict\r\n",
       "failed to install Codex msix: Deployment failed with HRESULT: 0x80073CF3\r\nPackage conflict Installing..."},
      {"error output only", "", "Access is denied.\n", "failed to install Codex msix: Access is denied."},
      {"standard output only", "only stdout\n", "  \n", "failed to install Codex msix: only stdout"},
      {"silent", "", "", "failed to install Codex msix"},
      {"invalid UTF-8", "", "bad \xFF byte", "failed to install Codex msix: bad \uFFFD byte"},
  };
  fs::create_directories(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs its own fake powershell that answers exit code 1 with that case's
    // outputs.
    FakePrograms fakes;
    fakes.install("powershell");
    fakes.answer("powershell", FakeAnswer{.exit_code = 1, .stdout_bytes = c.stdout_bytes, .stderr_bytes = c.stderr_bytes});
    // The file is already in the folder, so the run goes straight to installing it without a
    // download.
    write_file(folder() / "Codex.msix", "package");
    RecordingEventSink sink;
    auto result = pelmo::commands::install_codex_download(InstallerDownloadInput{"http://127.0.0.1:1/", "Codex.msix", {}}, sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // No "done" follows a failed installation; the verified file stays for the next try.
    EXPECT_EQ(sink.phases(), (std::vector<std::string>{"done", "install"}));
    EXPECT_TRUE(fs::exists(folder() / "Codex.msix"));
  }
}

// The event sequence for each mix of reused or fresh file, msix or other type, and install or
// open. Only the last events of each sequence and its full phase list are checked.
TEST_F(InstallerCommands, EventSequencesOfEachCase) {
  fs::create_directories(folder());
  // Sizes 9 and 4 bytes; the reused msix's install event reports 9 of 9.
  write_file(folder() / "Reused.msix", "123456789");
  write_file(folder() / "Reused.exe", "1234");
  struct Case {
    const char* name;
    std::string file_name;
    std::optional<std::string> body;  // none: the file is already there
    bool install;                     // download_and_install_codex, else download_and_open_installer
    std::vector<ordered_json> tail;   // the last events expected
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {"reused msix, install", "Reused.msix", std::nullopt, true,
       {progress("Reused.msix", "done", 0, nullptr, nullptr), progress("Reused.msix", "install", 9, 9, 100),
        progress("Reused.msix", "done", 0, nullptr, nullptr)},
       {"done", "install", "done"}},
      {"reused exe, open", "Reused.exe", std::nullopt, false,
       {progress("Reused.exe", "done", 0, nullptr, nullptr)}, {"done"}},
      {"zero-length msix, install", "Empty.msix", std::string(), true,
       {progress("Empty.msix", "install", 0, 0, nullptr), progress("Empty.msix", "done", 0, nullptr, nullptr)},
       {"download", "download", "verify", "install", "done"}},
      {"fresh exe, install opens it", "Fresh.exe", std::string("abc"), true,
       {progress("Fresh.exe", "install", 3, 3, 100), progress("Fresh.exe", "done", 0, nullptr, nullptr)},
       {"download", "download", "verify", "install", "done"}},
      {"fresh exe, open", "Open.exe", std::string("abc"), false,
       {progress("Open.exe", "verify", 0, nullptr, nullptr)}, {"download", "download", "verify"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEventSink sink;
    InstallerDownloadInput input{"http://127.0.0.1:1/unused", c.file_name, std::nullopt};
    // Only cases with a body fetch anything; the others keep the unused URL and work from the file
    // already in the folder.
    if (c.body) input = serve(c.file_name, *c.body);
    auto result = c.install ? pelmo::commands::install_codex_download(input, sink)
                            : pelmo::commands::open_installer_download(input, sink);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(sink.phases(), c.phases);
    auto events = sink.events();
    ASSERT_GE(events.size(), c.tail.size());
    for (std::size_t i = 0; i < c.tail.size(); ++i) {
      EXPECT_EQ(events[events.size() - c.tail.size() + i].payload, c.tail[i]) << i;
    }
    // Anything but an msix package is opened through Start-Process with its path as the script's argument.
    auto run = fakes_.runs().back();
    if (c.file_name.ends_with(".msix")) {
      EXPECT_EQ(run.args.size(), 6u);
    } else {
      EXPECT_EQ(run.args, open_args(folder() / c.file_name));
    }
  }
}

// A nonzero exit from powershell gives the same fixed error from the install path, the open path
// and the reopen of a downloaded file, and the file is left in place.
TEST_F(InstallerCommands, OpeningFailsWhenPowerShellFails) {
  fakes_.answer("powershell", FakeAnswer{.exit_code = 3});
  fs::create_directories(folder());
  write_file(folder() / "Codex.exe", "abc");
  InstallerDownloadInput input{"http://127.0.0.1:1/unused", "Codex.exe", std::nullopt};

  auto installed = pelmo::commands::install_codex_download(input, sink_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "failed to open installer");
  EXPECT_EQ(sink_.phases(), (std::vector<std::string>{"done", "install"}));

  auto opened = pelmo::commands::open_installer_download(input, sink_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "failed to open installer");

  auto reopened = pelmo::commands::open_downloaded_installer(input);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error(), "failed to open installer");
  EXPECT_TRUE(fs::exists(folder() / "Codex.exe"));
}

// With no powershell to start, the error must be the system's own start-failure text, not the
// messages used for a failed install or open.
TEST_F(InstallerCommands, WithoutPowerShellTheStartFailureIsTheSystemsText) {
  FakePrograms empty_path;  // a PATH with nothing on it
  fs::create_directories(folder());
  write_file(folder() / "Codex.msix", "abc");
  write_file(folder() / "Codex.exe", "abc");
  auto installed = pelmo::commands::install_codex_download({"http://127.0.0.1:1/", "Codex.msix", {}}, sink_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_FALSE(installed.error().empty());
  EXPECT_FALSE(installed.error().starts_with("failed to install Codex msix")) << installed.error();
  auto opened = pelmo::commands::open_downloaded_installer({"", "Codex.exe", {}});
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
  EXPECT_NE(opened.error(), "failed to open installer");
}

TEST_F(InstallerCommands, OpenDownloadedInstaller) {
  // A valid name without its file: refused, and the download folder now exists (empty).
  auto missing = pelmo::commands::open_downloaded_installer({"", "Codex.exe", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "installer file is not downloaded");
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_TRUE(fs::is_empty(folder()));

  // A trailing space makes the name invalid, and nothing is started for it.
  auto invalid = pelmo::commands::open_downloaded_installer({"", "Codex.exe ", {}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "invalid installer file name");
  EXPECT_TRUE(fakes_.runs().empty());

  // The file is opened as it is: url and digest are not looked at.
  write_file(folder() / "Codex Setup.exe", "whatever");
  auto opened = pelmo::commands::open_downloaded_installer({"not a url", "Codex Setup.exe", std::string("zz")});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The result's path is compared as a string against the folder path joined with the name.
  EXPECT_EQ(opened->path, (folder() / "Codex Setup.exe").string());
  auto runs = fakes_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, open_args(folder() / "Codex Setup.exe"));
  // The fourth argument is the quoted path; reading it back must give the file's path unchanged.
  EXPECT_EQ(unquote_powershell(runs[0].args[4]), (folder() / "Codex Setup.exe").string());
  // No HTTP request is made when opening a file already downloaded.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
