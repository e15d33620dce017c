// The three installer commands through the dispatcher, as pelmo-invoke runs them: the answer on
// standard output, one line per progress event on standard error.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/child_process.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/local_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelmo::testkit::FakeAnswer;
using pelmo::testkit::FakePrograms;
using pelmo::testkit::LocalHttpServer;
using pelmo::testkit::ScriptedResponse;
using pelmo::testkit::TempDir;

// Digest the "abc" body served below must match. The first test sends it with a leading space, and
// the answer reports it without the space.
constexpr const char* sha256_of_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Each progress event is one standard-error line made of this prefix and a JSON object. invoke
// ignores every other standard-error line.
constexpr std::string_view event_prefix = "pelmo://installer-download-progress ";

// The parsed standard-output answer, the progress events in the order they were printed, and the
// raw standard error, which is kept so failures can show it.
struct Invoked {
  json answer;
  std::vector<json> events;
  std::string err;
};

class InstallerInvoke : public ::testing::Test {
 protected:
  TempDir temp_;
  FakePrograms fakes_;  // PATH holds only the fake programs while the test runs
  LocalHttpServer server_;

  // Every test starts with a fake powershell on PATH, so the install and open steps run it instead
  // of a real one and leave their arguments in fakes_.runs().
  void SetUp() override { fakes_.install("powershell"); }

  // TMPDIR is set to temp_ in invoke, so the program's download folder is a fresh one inside each
  // test's temporary directory.
  fs::path folder() const { return temp_.path() / "pelmo-downloads"; }

  // The program gets the command and one JSON argument, {"input": input}, and must exit 0 even
  // when it answers with an err. The answer is parsed without exceptions, so unparsable output
  // becomes a discarded value that fails the comparisons. Event lines are parsed with exceptions,
  // so a malformed event aborts the test.
  Invoked invoke(const std::string& command, const json& input) {
    auto result = pelmo::testkit::run_child({PELMO_INVOKE_PATH, command, json{{"input", input}}.dump()},
                                     {{"TMPDIR", temp_.path().string()}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Invoked invoked;
    invoked.err = result.err;
    invoked.answer = json::parse(result.out, nullptr, false);
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(event_prefix)) invoked.events.push_back(json::parse(line.substr(event_prefix.size())));
    }
    return invoked;
  }

  // sha256 defaults to JSON null, meaning no expected digest is sent. The url always points at
  // this test's local server.
  json input(const std::string& path, const std::string& file_name, json sha256 = nullptr) const {
    return json{{"url", server_.url(path)}, {"fileName", file_name}, {"sha256", sha256}};
  }

  // The phase names in order; at() throws if an event has no phase.
  static std::vector<std::string> phases(const Invoked& invoked) {
    std::vector<std::string> out;
    for (const auto& e : invoked.events) out.push_back(e.at("phase"));
    return out;
  }
};

TEST_F(InstallerInvoke, DownloadAndInstallAnMsixPackage) {
  ScriptedResponse response;
  response.body = "abc";
  server_.set_response("/Codex.msix", response);
  auto invoked = invoke("download_and_install_codex", input("/Codex.msix", "Codex.msix", std::string(" ") + sha256_of_abc));
  EXPECT_EQ(invoked.answer,
            (json{{"ok", {{"path", (folder() / "Codex.msix").string()}, {"sha256", sha256_of_abc}}}}))
      << invoked.err;
  // A 3-byte body gives two download events before verify, install and done.
  EXPECT_EQ(phases(invoked), (std::vector<std::string>{"download", "download", "verify", "install", "done"}));
  ASSERT_EQ(invoked.events.size(), 5u);
  // The dump is compared as text, so key order matters. nlohmann::json keeps object keys sorted,
  // which puts them in alphabetical order. The install event reports the full 3 of 3 bytes as 100
  // percent, with a null rate.
  EXPECT_EQ(invoked.events[3].dump(),
            R"({"bytesPerSecond":null,"downloadedBytes":3,"fileName":"Codex.msix","percent":100,"phase":"install","totalBytes":3})");
  auto runs = fakes_.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The sixth argument holds the script, with the package path inside single quotes.
  ASSERT_EQ(runs[0].args.size(), 6u);
  EXPECT_NE(runs[0].args[5].find("Add-AppxPackage -ForceApplicationShutdown -Path '" + (folder() / "Codex.msix").string() + "'"),
            std::string::npos)
      << runs[0].args[5];

  // Again with the same name and digest: the verified file is reused, nothing is downloaded.
  auto again = invoke("download_and_install_codex", input("/Codex.msix", "Codex.msix", sha256_of_abc));
  EXPECT_EQ(again.answer["ok"]["sha256"], sha256_of_abc) << again.err;
  // No download or verify event appears, and the server still counts only the first request.
  EXPECT_EQ(phases(again), (std::vector<std::string>{"done", "install", "done"}));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(InstallerInvoke, FailuresAreTheRejections) {
  // The fake exits 1 and writes to both streams. The expected error puts the standard-error text
  // first, then the standard-output text, each without its newline, joined by a space.
  fakes_.answer("powershell", FakeAnswer{.exit_code = 1, .stdout_bytes = "out\n", .stderr_bytes = "Deployment failed.\n"});
  ScriptedResponse response;
  response.body = "abc";
  server_.set_response("/Codex.msix", response);
  auto install = invoke("download_and_install_codex", input("/Codex.msix", "Codex.msix"));
  EXPECT_EQ(install.answer, (json{{"err", "failed to install Codex msix: Deployment failed. out"}})) << install.err;
  // The failure comes after the install event was already emitted.
  EXPECT_EQ(phases(install).back(), "install");

  auto missing = invoke("download_and_open_installer", input("/nothing-here", "Codex.exe"));
  // A 404 yields an err carrying the status text and no events, so download events start only
  // after a successful status.
  EXPECT_EQ(missing.answer, (json{{"err", "download failed with status 404 Not Found"}}));
  EXPECT_TRUE(missing.events.empty());

  // A NUL in the name would leave a file named "evil.sh": refused before anything is written.
  const auto requests = server_.requests().size();
  // A 12-byte name with the NUL at index 7; the std::string length constructor keeps the part
  // after it.
  auto control = invoke("download_and_open_installer", input("/Codex.msix", std::string("evil.sh\0.exe", 12)));
  EXPECT_EQ(control.answer, (json{{"err", "invalid installer file name"}}));
  EXPECT_TRUE(control.events.empty());
  EXPECT_FALSE(fs::exists(folder() / "evil.sh"));
  EXPECT_EQ(server_.requests().size(), requests);

  // Sixty-four zeros never match the digest of "abc". The run ends at verify, and the mismatched
  // file is not left in the folder.
  auto mismatch = invoke("download_and_open_installer", input("/Codex.msix", "Other.exe", std::string(64, '0')));
  EXPECT_EQ(mismatch.answer, (json{{"err", "download checksum mismatch"}}));
  EXPECT_EQ(phases(mismatch).back(), "verify");
  EXPECT_FALSE(fs::exists(folder() / "Other.exe"));
}

TEST_F(InstallerInvoke, DownloadAndOpenThenOpenAgain) {
  // Opening before any download fails by file name alone, without an event.
  auto not_there = invoke("open_downloaded_installer", input("/unused", "Codex Setup.exe"));
  EXPECT_EQ(not_there.answer, (json{{"err", "installer file is not downloaded"}}));
  EXPECT_TRUE(not_there.events.empty());

  ScriptedResponse response;
  response.body = "abc";
  // Chunked framing sends no length, so the download events cannot know a total or a percent.
  response.framing = ScriptedResponse::Framing::chunked;
  server_.set_response("/setup", response);
  auto opened = invoke("download_and_open_installer", input("/setup", "Codex Setup.exe"));
  EXPECT_EQ(opened.answer["ok"]["path"], (folder() / "Codex Setup.exe").string()) << opened.err;
  // download_and_open_installer stops after verify: it emits no install or done event.
  EXPECT_EQ(phases(opened), (std::vector<std::string>{"download", "download", "verify"}));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(opened.events[i]["totalBytes"], nullptr);
    EXPECT_EQ(opened.events[i]["percent"], nullptr);
  }

  auto reopened = invoke("open_downloaded_installer", input("/unused", "Codex Setup.exe"));
  EXPECT_EQ(reopened.answer, (json{{"ok", {{"path", (folder() / "Codex Setup.exe").string()}}}}));
  EXPECT_TRUE(reopened.events.empty());
  auto runs = fakes_.runs();
  // One run comes from the download-and-open call and one from the reopen call. Each has five
  // arguments, the third is -Command, and the fifth is the quoted installer path.
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    ASSERT_EQ(run.args.size(), 5u);
    EXPECT_EQ(run.args[2], "-Command");
    EXPECT_EQ(run.args[4], "'" + (folder() / "Codex Setup.exe").string() + "'");
  }
}

TEST_F(InstallerInvoke, UnreadableInputIsRejectedBeforeAnythingRuns) {
  for (const char* command : {"download_and_install_codex", "download_and_open_installer", "open_downloaded_installer"}) {
    SCOPED_TRACE(command);
    // The input has no fileName, so every command must fail while reading its arguments.
    auto invoked = invoke(command, json{{"url", server_.url("/x")}, {"sha256", nullptr}});
    ASSERT_TRUE(invoked.answer.contains("err")) << invoked.answer.dump();
    EXPECT_TRUE(invoked.answer["err"].get<std::string>().starts_with(std::string("invalid args `input` for command `") +
                                                                     command + "`: "))
        << invoked.answer.dump();
    EXPECT_TRUE(invoked.events.empty());
  }
  // Failing at argument reading means no request, no download folder and no fake run.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(fakes_.runs().empty());
}

}  // namespace
