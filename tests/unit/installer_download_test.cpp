/*
 * Tests the installer download command at two levels: the rules it applies to file names, expected
 * digests, progress percent, transfer rate and partial-file paths, and whole downloads served by a
 * local HTTP server whose progress events a recording sink collects. The fixture points TMPDIR at
 * a fresh temporary folder, so the downloads folder beneath it starts out missing in each test.
 * Whole-download tests check the order of events: a download event at zero, throttled ones, a
 * final download event, then verify. A final file that is reused emits one done event instead.
 * They also check which final and partial files remain after success, failure or refusal, and how
 * many requests the server saw.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "commands/installer.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/local_http_server.hpp"
#include "testkit/planted_entries.hpp"
#include "testkit/recording_event_sink.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using pelmo::commands::DownloadTimeouts;
using pelmo::ipc::InstallerDownloadInput;
using pelmo::testkit::LocalHttpServer;
using pelmo::testkit::RecordingEventSink;
using pelmo::testkit::ScopedEnv;
using pelmo::testkit::ScriptedResponse;
using pelmo::testkit::TempDir;

// Published SHA-256 test vectors.
constexpr const char* sha256_of_nothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* sha256_of_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* sha256_of_million_a = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binary mode writes the bytes as given, and an existing file is truncated. Tests use this to
// plant old final files and leftover partial files.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Builds an expected progress payload with the same six keys the download emits. Absent optionals
// become JSON null, so a case with an unknown total compares against null rather than against a
// missing key.
ordered_json event(std::string_view phase, std::uint64_t downloaded, std::optional<std::uint64_t> total,
                   std::optional<std::uint64_t> percent, std::optional<std::uint64_t> rate,
                   std::string_view file_name = "Codex.exe") {
  auto nullable = [](std::optional<std::uint64_t> v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  return ordered_json{{"fileName", file_name},       {"phase", phase},
                      {"downloadedBytes", downloaded}, {"totalBytes", nullable(total)},
                      {"percent", nullable(percent)}, {"bytesPerSecond", nullable(rate)}};
}

// Every download test gets its own temporary folder, so "pelmo-downloads" starts out missing.
class InstallerDownload : public ::testing::Test {
 protected:
  // Declared before tmpdir_ because members are built in declaration order, so temp_.path()
  // already exists when tmpdir_ reads it.
  TempDir temp_;
  // Sends the command's temporary folder, and so "pelmo-downloads", into this test's own folder.
  ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  LocalHttpServer server_;
  RecordingEventSink sink_;

  fs::path folder() const { return temp_.path() / "pelmo-downloads"; }

  // The URL always points at this fixture's server. Only the path, the file name and the optional
  // expected digest vary between tests.
  InstallerDownloadInput input(std::string path, std::string file_name = "Codex.exe",
                               std::optional<std::string> sha256 = std::nullopt) const {
    return InstallerDownloadInput{server_.url(path), std::move(file_name), std::move(sha256)};
  }

  // Sends events to the fixture's sink_. Tests that need a fresh sink per case call
  // download_installer directly.
  std::expected<pelmo::commands::InstallerFile, std::string> download(const InstallerDownloadInput& in,
                                                                      DownloadTimeouts timeouts = {}) {
    return pelmo::commands::download_installer(in, sink_, timeouts);
  }

  void serve(std::string path, std::string body,
             ScriptedResponse::Framing framing = ScriptedResponse::Framing::content_length) {
    ScriptedResponse response;
    response.body = std::move(body);
    response.framing = framing;
    server_.set_response(std::move(path), std::move(response));
  }
};

// Taken together, the cases say which names are accepted. The accepted endings are .exe, .dmg,
// .zip, .msi, .msix and .app.tar.gz, matched case-sensitively. A leading blank and a no-break
// space are allowed. Trailing whitespace, separators, a drive prefix, a .part ending and control
// characters (including DEL and U+0085) are refused.
TEST(InstallerRules, FileNames) {
  const std::pair<std::string, bool> cases[] = {
      {"Codex.exe", true},        {" Codex.exe", true},       {"Codex.dmg", true},
      {"Codex.zip", true},        {"Codex.msi", true},        {"Codex.msix", true},
      {"Codex.app.tar.gz", true}, {".exe", true},             {"Codex Setup 1.2.exe", true},
      {"Codex.exe ", false},      {"Codex.exe\t", false},     {"", false},
      {"   ", false},             {"Codex.EXE", false},       {"Codex.Msix", false},
      {"Codex.tar.gz", false},    {"Codex", false},           {"dir/Codex.exe", false},
      {"..\\Codex.exe", false},   {"C:Codex.exe", false},     {"Codex.exe.part", false},
      // Control characters, NUL first: the system would see the name end before ".exe".
      {std::string("evil.sh\0.exe", 12), false}, {"\tCodex.exe", false},  {"Codex\n.exe", false},
      {"Codex\x1b[0m.exe", false},  {"Codex\x7f.exe", false},   {"Codex\u0085.exe", false},
      {"Codex\u00a0Setup.exe", true},
  };
  for (const auto& [name, valid] : cases) {
    auto result = pelmo::commands::validate_installer_file_name(name);
    // Quoting the name makes leading and trailing whitespace visible in a failure message.
    EXPECT_EQ(result.has_value(), valid) << '"' << name << '"';
    if (!result) {
      // Every refusal carries the same text, whatever rule the name broke.
      EXPECT_EQ(result.error(), "invalid installer file name");
    }
  }
}

TEST(InstallerRules, ExpectedDigests) {
  const std::string lower(sha256_of_abc);
  std::string upper = lower;
  // The cast to unsigned char keeps std::toupper defined for every byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<std::string> given;
    // The outer optional chooses between failure and success. An inner empty optional means the
    // input is accepted but names no digest, as with null, empty or all-blank input.
    std::optional<std::optional<std::string>> expected;  // outer none: "invalid sha256"
  };
  // Accepted digests are trimmed and lower-cased, so "  " + upper + "\n" yields lower. Anything
  // other than exactly 64 hex digits is refused, including 63 or 65 digits, a non-hex 'g', or a
  // "sha256:" prefix. The blank case replaces the 33rd digit with a space, so its length stays 64.
  const Case cases[] = {
      {std::nullopt, std::optional<std::string>()},
      {"", std::optional<std::string>()},
      {" \t\n", std::optional<std::string>()},
      {lower, lower},
      {"  " + upper + "\n", lower},
      {lower.substr(1), std::nullopt},
      {lower + "0", std::nullopt},
      {lower.substr(1) + "g", std::nullopt},
      {lower.substr(0, 32) + " " + lower.substr(33), std::nullopt},
      {"sha256:" + lower, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("<null>"));
    auto result = pelmo::commands::expected_sha256(c.given);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "invalid sha256");
    }
  }
}

TEST(InstallerRules, Percent) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> percent;
  };
  // The result is floor(downloaded × 100 / total), capped at 100. For example, 1 of 3 gives 33 and
  // 2 of 3 gives 66, while 20 of 10 gives 100. A missing or zero total gives none even when bytes
  // arrived. The cases near the top of the range fix the results where downloaded × 100 does not
  // fit in 64 bits.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt}, {5, 0, std::nullopt}, {0, 10, 0},     {5, 10, 50},
      {1, 3, 33},                      {2, 3, 66},           {10, 10, 100},  {20, 10, 100},
      {max, max, 1},                   {max / 100, max, 0},  {max / 2, 1, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelmo::commands::download_percent(c.downloaded, c.total), c.percent)
        << c.downloaded << " of " << c.total.value_or(0);
  }
}

TEST(InstallerRules, Rate) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t bytes;
    std::chrono::nanoseconds elapsed;
    std::optional<std::uint64_t> rate;
  };
  // Zero elapsed time gives none; otherwise the rate is bytes per second rounded half up. For
  // example, 5 in 2 s is 2.5, so 3; 1 in 3 s is 0.33, so 0; 1000 in 1500 ms is 666.7, so 667. Max
  // bytes in 2 s is max/2 + 0.5, which rounds up to max/2 + 1.
  const Case cases[] = {
      {0, 0ns, std::nullopt},   {100, 0ns, std::nullopt}, {0, 1s, 0},     {100, 1s, 100},
      {3, 2s, 2},               {5, 2s, 3},               {1, 3s, 0},     {1000, 1500ms, 667},
      {1, 500ms, 2},            {max, 1ns, max},          {max, 2s, max / 2 + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelmo::commands::transfer_rate(c.bytes, c.elapsed), c.rate) << c.bytes << " in " << c.elapsed.count();
  }
}

// ".part" is appended to the whole name, not swapped for the last extension, so "Codex.app.tar.gz"
// keeps all of its suffixes.
TEST(InstallerRules, PartialPathAppendsPartWhateverTheEnding) {
  EXPECT_EQ(pelmo::commands::partial_download_path("/t/pelmo-downloads/Codex.exe"),
            fs::path("/t/pelmo-downloads/Codex.exe.part"));
  EXPECT_EQ(pelmo::commands::partial_download_path("/t/pelmo-downloads/Codex.app.tar.gz"),
            fs::path("/t/pelmo-downloads/Codex.app.tar.gz.part"));
  EXPECT_EQ(pelmo::commands::partial_download_path("/t/x/noext"), fs::path("/t/x/noext.part"));
}

// A million 'a' bytes served in 50,000-byte pieces, 20 in all, under each framing. Only a stated
// length gives a known total; chunked and until-close bodies report null totalBytes and null
// percent throughout.
TEST_F(InstallerDownload, StatedLengthAndChunkedBodies) {
  const std::string body(1'000'000, 'a');
  struct Case {
    const char* name;
    ScriptedResponse::Framing framing;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"stated length", ScriptedResponse::Framing::content_length, body.size()},
      {"chunked", ScriptedResponse::Framing::chunked, std::nullopt},
      {"until close", ScriptedResponse::Framing::until_close, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An existing final file would be reused without a request, as AFinalFileIsReusedWhenItPasses
    // shows. Removing the folder makes each case download afresh.
    fs::remove_all(folder());
    // A sink per case keeps one case's events out of the next case's counts.
    RecordingEventSink sink;
    ScriptedResponse response;
    response.body = body;
    response.framing = c.framing;
    response.piece_size = 50'000;
    server_.set_response("/codex", response);
    auto result = pelmo::commands::download_installer(input("/codex"), sink, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->path, folder() / "Codex.exe");
    EXPECT_EQ(result->sha256, sha256_of_million_a);
    EXPECT_EQ(read_all(folder() / "Codex.exe"), body);
    EXPECT_FALSE(fs::exists(folder() / "Codex.exe.part"));

    auto events = sink.events();
    ASSERT_GE(events.size(), 3u);
    for (const auto& e : events) {
      EXPECT_EQ(e.name, "pelmo://installer-download-progress");
      EXPECT_EQ(e.payload["fileName"], "Codex.exe");
    }
    // The opening event reports zero bytes and zero rate. Its percent is 0 only when the total is
    // known.
    EXPECT_EQ(events.front().payload, event("download", 0, c.total, c.total ? std::optional<std::uint64_t>(0) : std::nullopt, 0));
    EXPECT_EQ(events.back().payload, event("verify", 0, std::nullopt, std::nullopt, std::nullopt));
    // The event before verify is the last download event, which reports the full byte count.
    const auto& end = events[events.size() - 2].payload;
    EXPECT_EQ(end["phase"], "download");
    EXPECT_EQ(end["downloadedBytes"], body.size());
    EXPECT_EQ(end["totalBytes"], c.total ? ordered_json(*c.total) : ordered_json(nullptr));
    EXPECT_EQ(end["percent"], c.total ? ordered_json(100) : ordered_json(nullptr));
    EXPECT_TRUE(end["bytesPerSecond"].is_number_unsigned()) << end.dump();
    // The middle events stay in the download phase and repeat the opening total.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].payload["phase"], "download");
      EXPECT_EQ(events[i].payload["totalBytes"], events.front().payload["totalBytes"]);
    }
  }
}

// A stated length of 0 gives totalBytes 0 but a null percent, matching the zero-total rule in
// Percent. No throttled events fit between the opening and final download events.
TEST_F(InstallerDownload, EmptyBodyGivesTwoDownloadEventsAndTheDigestOfNothing) {
  serve("/empty", "");
  auto result = download(input("/empty"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->sha256, sha256_of_nothing);
  EXPECT_EQ(fs::file_size(folder() / "Codex.exe"), 0u);
  auto events = sink_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, event("download", 0, 0, std::nullopt, 0));
  EXPECT_EQ(events[1].payload["phase"], "download");
  EXPECT_EQ(events[1].payload["downloadedBytes"], 0);
  EXPECT_EQ(events[1].payload["totalBytes"], 0);
  EXPECT_EQ(events[1].payload["percent"], nullptr);
  EXPECT_EQ(events[2].payload, event("verify", 0, std::nullopt, std::nullopt, std::nullopt));
  // The payload's keys in their fixed order.
  EXPECT_EQ(events[2].payload_text,
            R"({"fileName":"Codex.exe","phase":"verify","downloadedBytes":0,"totalBytes":null,"percent":null,"bytesPerSecond":null})");
}

TEST_F(InstallerDownload, StatusOutsideTwoHundredsFailsWithItsReason) {
  ScriptedResponse missing;
  missing.status = 404;
  missing.body = "no such installer";
  server_.set_response("/missing", missing);
  ScriptedResponse odd;
  odd.status = 599;
  server_.set_response("/odd", odd);
  ScriptedResponse moved;
  moved.status = 304;
  server_.set_response("/moved", moved);
  // Any status outside 200–299 fails, 304 included. The message carries the standard reason
  // phrase, or "<unknown status code>" for a code with none, like 599.
  const std::pair<const char*, const char*> cases[] = {
      {"/missing", "download failed with status 404 Not Found"},
      {"/odd", "download failed with status 599 <unknown status code>"},
      {"/moved", "download failed with status 304 Not Modified"},
  };
  for (const auto& [path, message] : cases) {
    auto result = download(input(path));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), message);
  }
  // Nothing is announced and no file is made before a successful status.
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe"));
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe.part"));
}

TEST_F(InstallerDownload, RedirectsAreFollowedAndNoHeadersOfOurOwnAreSent) {
  ScriptedResponse moved;
  moved.status = 302;
  // A relative Location is resolved against the first request, giving the two requests checked
  // below.
  moved.headers = {{"Location", "/real"}};
  server_.set_response("/latest", moved);
  serve("/real", "abc");
  auto result = download(input("/latest"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->sha256, sha256_of_abc);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    for (const auto& [name, value] : request.headers) {
      // Only Host and Accept may appear, on the redirect hop and the final request alike.
      EXPECT_TRUE(name == "Host" || name == "Accept") << name << ": " << value;
    }
  }
}

TEST_F(InstallerDownload, ProgressDuringASlowBodyComesNoCloserThanAQuarterSecond) {
  ScriptedResponse slow;
  slow.body = std::string(30'000, 'x');
  slow.piece_size = 1'000;
  // 30 pieces with 50 ms between them take about 1.5 s, long enough for several throttled events.
  slow.pause_between_pieces = 50ms;  // about 1.5 s in all
  server_.set_response("/slow", slow);
  auto result = download(input("/slow"));
  ASSERT_TRUE(result.has_value()) << result.error();
  auto events = sink_.events();
  ASSERT_GE(events.size(), 4u);
  // events: download at 0, the throttled ones, download at the end, verify.
  std::size_t middle = events.size() - 3;
  EXPECT_GE(middle, 3u) << "expected several progress events during 1.5 s";
  // At most one per 250 ms over however long the body took (a loaded machine stretches it).
  auto span = events[events.size() - 2].at - events.front().at;
  // With a 250 ms throttle, a span of 1.3 s allows at most 1300/250 = 5 middle events plus one.
  EXPECT_LE(middle, static_cast<std::size_t>(span / 250ms) + 1);
  std::uint64_t previous_bytes = 0;
  for (std::size_t i = 1; i <= middle; ++i) {
    // The sink notes the time a little after the download took it; a busy machine widens that.
    EXPECT_GE(events[i].at - events[i - 1].at, 200ms) << "event " << i;
    std::uint64_t bytes = events[i].payload["downloadedBytes"];
    EXPECT_GT(bytes, previous_bytes);
    EXPECT_LE(bytes, 30'000u);
    // Floor of bytes × 100 / 30,000: for example, 7,500 bytes is 25.
    EXPECT_EQ(events[i].payload["percent"], bytes * 100 / 30'000);
    EXPECT_TRUE(events[i].payload["bytesPerSecond"].is_number_unsigned());
    previous_bytes = bytes;
  }
}

TEST_F(InstallerDownload, AStallLongerThanTheWaitFailsWhileASteadySlowBodySucceeds) {
  // Both waits are shorter than the 3000 ms stall, while the steady body's 100 ms gaps stay under
  // either. So a wait bounds each gap, not the whole body.
  const DownloadTimeouts short_waits{2000ms, 1000ms};
  ScriptedResponse stall;
  stall.body = std::string(10'000, 's');
  stall.stall_after = 4'000;
  stall.stall_for = 3000ms;
  server_.set_response("/stall", stall);
  auto stalled = download(input("/stall"), short_waits);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();
  // A read failure leaves the partial file with what arrived; nothing is verified or renamed.
  EXPECT_EQ(read_all(folder() / "Codex.exe.part"), std::string(4'000, 's'));
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe"));
  EXPECT_NE(sink_.phases().back(), "verify");

  ScriptedResponse steady;
  steady.body = std::string(25'000, 'd');
  steady.piece_size = 1'000;
  steady.pause_between_pieces = 100ms;  // 2.5 s in all, far longer than one wait
  server_.set_response("/steady", steady);
  auto result = download(input("/steady"), short_waits);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_all(folder() / "Codex.exe"), steady.body);
  // The new download started afresh: the partial file of the stalled one is gone.
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe.part"));
}

TEST_F(InstallerDownload, ALateHeadFailsWithTheClientsText) {
  ScriptedResponse late;
  late.delay_before_head = 2000ms;
  late.body = "abc";
  server_.set_response("/late", late);
  // The head arrives after 2000 ms, beyond the 300 ms wait, so the request fails before any event
  // or file.
  auto result = download(input("/late"), DownloadTimeouts{2000ms, 300ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe.part"));
}

TEST_F(InstallerDownload, ABodyCutShortLeavesThePartialFile) {
  ScriptedResponse cut;
  cut.body = std::string(100'000, 'c');
  // The connection closes at 30,000 of 100,000 stated bytes. The partial file keeps exactly those
  // bytes and is not renamed.
  cut.close_after = 30'000;
  server_.set_response("/cut", cut);
  auto result = download(input("/cut"));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(fs::file_size(folder() / "Codex.exe.part"), 30'000u);
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe"));
}

TEST_F(InstallerDownload, DigestMismatchLeavesNeitherFile) {
  serve("/codex", "abc");
  // A final file that is not the expected one is deleted first; the new download fails its check too.
  fs::create_directories(folder());
  write_file(folder() / "Codex.exe", "old installer");
  auto result = download(input("/codex", "Codex.exe", std::string(sha256_of_nothing)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "download checksum mismatch");
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe"));
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe.part"));
  EXPECT_EQ(sink_.phases().back(), "verify");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(InstallerDownload, AFinalFileIsReusedWhenItPasses) {
  serve("/codex", "fresh from the server");
  std::string upper_with_blanks = std::string(sha256_of_abc);
  for (char& c : upper_with_blanks) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_with_blanks = " \t" + upper_with_blanks + "  ";
  struct Case {
    const char* name;
    std::optional<std::string> sha256;
  };
  // Each case reuses the planted "abc" final file: with no digest, a blank one, an exact match, or
  // a match that needs trimming and lower-casing. A reuse emits a single done event and makes no
  // request.
  const Case cases[] = {
      {"no expected digest", std::nullopt},
      {"blank digest", std::string("   ")},
      {"matching digest", std::string(sha256_of_abc)},
      {"matching digest in capitals with blanks", upper_with_blanks},
  };
  fs::create_directories(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEventSink sink;
    // Rewritten each round so every case starts from the same final file.
    write_file(folder() / "Codex.exe", "abc");
    auto result = pelmo::commands::download_installer(input("/codex", "Codex.exe", c.sha256), sink, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->sha256, sha256_of_abc);
    EXPECT_EQ(read_all(folder() / "Codex.exe"), "abc");
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, event("done", 0, std::nullopt, std::nullopt, std::nullopt));
  }
  EXPECT_TRUE(server_.requests().empty());

  // A final file with another digest than the expected one is downloaded again.
  const std::string wanted = "fresh from the server";
  write_file(folder() / "Codex.exe", "abc");
  auto fresh = pelmo::commands::sha256_file(folder() / "Codex.exe");
  ASSERT_TRUE(fresh.has_value());
  write_file(folder() / "expected.bin", wanted);
  auto wanted_digest = pelmo::commands::sha256_file(folder() / "expected.bin");
  ASSERT_TRUE(wanted_digest.has_value());
  auto result = download(input("/codex", "Codex.exe", *wanted_digest));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_all(folder() / "Codex.exe"), wanted);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(InstallerDownload, RefusedInputsTouchNothing) {
  serve("/codex", "abc");
  const std::string digest(sha256_of_abc);
  struct Case {
    const char* name;
    std::string file_name;
    std::optional<std::string> sha256;
    const char* error;
  };
  // Inputs are checked before any folder, request or event. The name is checked first: "Codex"
  // with the bad digest "zz" reports the name.
  const Case cases[] = {
      {"63 digits", "Codex.exe", digest.substr(1), "invalid sha256"},
      {"65 digits", "Codex.exe", digest + "a", "invalid sha256"},
      {"trailing blank", "Codex.exe ", std::nullopt, "invalid installer file name"},
      {"separator", "../Codex.exe", std::nullopt, "invalid installer file name"},
      {"bad name before bad digest", "Codex", std::string("zz"), "invalid installer file name"},
      {"NUL in the name", std::string("evil.sh\0.exe", 12), std::nullopt, "invalid installer file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = download(input("/codex", c.file_name, c.sha256));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(InstallerDownload, TheDownloadsFolderIsTheUsersAlone) {
  serve("/codex", "abc");
  ASSERT_TRUE(download(input("/codex")));
  // The folder is created readable, writable and searchable by its owner only.
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);

  // Another user of the shared temporary folder may have been first: nothing is fetched into it.
  const std::pair<pelmo::testkit::Planted, std::string> cases[] = {
      {pelmo::testkit::Planted::symbolic_link, "a symbolic link is in its place"},
      {pelmo::testkit::Planted::other_users_folder, "another user owns it"},
      {pelmo::testkit::Planted::plain_file, "it is not a folder"},
  };
  for (const auto& [what, why] : cases) {
    SCOPED_TRACE(pelmo::testkit::planted_name(what));
    fs::remove_all(folder());
    // Each case puts something other than a folder of the user's own in the downloads folder's
    // place before the download runs. The refusal names the folder and the reason, and the request
    // count shows nothing was fetched.
    ASSERT_TRUE(pelmo::testkit::plant(folder(), what));
    const auto requests = server_.requests().size();
    auto result = download(input("/codex"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "refused the folder " + folder().string() + ": " + why);
    EXPECT_EQ(server_.requests().size(), requests);
    // Clears the planted entry before the next case plants its own.
    fs::remove(folder());
  }
}

TEST_F(InstallerDownload, ALinkInThePartialFilesPlaceIsNotFollowed) {
  serve("/codex", "abc");
  // A download under another name creates the folder without leaving a Codex.exe final file to
  // reuse.
  ASSERT_TRUE(download(input("/codex", "Other.exe")));  // makes the folder
  const fs::path victim = temp_.path() / "victim";
  write_file(victim, "untouched");
  // Left by an older version, whose folder others could write to.
  fs::create_symlink(victim, folder() / "Codex.exe.part");
  auto result = download(input("/codex"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_all(folder() / "Codex.exe"), "abc");
  // Writing to the partial path must not go through the link: the target keeps its content while
  // the download still succeeds.
  EXPECT_EQ(read_all(victim), "untouched");
}

// An event sink that does `action` once, when the first event of `phase` arrives.
class ActingSink : public RecordingEventSink {
 public:
  ActingSink(std::string phase, std::function<void()> action) : phase_(std::move(phase)), action_(std::move(action)) {}
  void emit_to_all(std::string_view event, std::string_view payload_json) override {
    RecordingEventSink::emit_to_all(event, payload_json);
    // phases().back() is the phase of the event just recorded. std::exchange empties action_
    // before the call runs, so the action runs at most once even if more matching events follow.
    if (action_ && phases().back() == phase_) std::exchange(action_, nullptr)();
  }

 private:
  std::string phase_;
  std::function<void()> action_;
};

// The file written, checked and named final is the download's own, in the folder that was checked,
// even when the temporary folder's name comes to mean another folder while the body arrives.
TEST_F(InstallerDownload, AFolderPutInTheCheckedOnesPlaceMidDownloadSuppliesNothing) {
  const fs::path checked = temp_.path() / "tmp", moved = temp_.path() / "moved";
  fs::create_directory(checked);
  ScopedEnv tmpdir("TMPDIR", checked.string());
  serve("/codex", "abc");
  ActingSink sink("download", [&] {
    fs::rename(checked, moved);
    fs::create_directories(checked / "pelmo-downloads");
    write_file(checked / "pelmo-downloads" / "Codex.exe.part", "planted");
  });
  auto result = pelmo::commands::download_installer(input("/codex"), sink, {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->sha256, sha256_of_abc);
  EXPECT_EQ(sink.phases(), (std::vector<std::string>{"download", "download", "verify"}));
  // The final file lands in the renamed folder, the one that was checked, which holds nothing
  // else.
  EXPECT_EQ(read_all(moved / "pelmo-downloads" / "Codex.exe"), "abc");
  EXPECT_EQ(::testkit::names_in(moved / "pelmo-downloads"), std::vector<std::string>{"Codex.exe"});
  EXPECT_EQ(::testkit::names_in(checked / "pelmo-downloads"), std::vector<std::string>{"Codex.exe.part"});
  // The planted partial file is neither read, renamed nor overwritten.
  EXPECT_EQ(read_all(checked / "pelmo-downloads" / "Codex.exe.part"), "planted");
}

TEST_F(InstallerDownload, ALeadingBlankStaysInTheFileName) {
  serve("/codex", "abc");
  auto result = download(input("/codex", " Codex.exe"));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The name is used verbatim; unlike a digest, it is not trimmed.
  EXPECT_EQ(result->path, folder() / " Codex.exe");
  EXPECT_TRUE(fs::exists(folder() / " Codex.exe"));
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe"));
  EXPECT_EQ(sink_.events().front().payload["fileName"], " Codex.exe");
}

TEST_F(InstallerDownload, ALeftoverPartialFileIsNeverResumed) {
  serve("/codex", "abc");
  fs::create_directories(folder());
  // The leftover's content never enters the result: the digest and file are of "abc" alone.
  write_file(folder() / "Codex.exe.part", "junk from an earlier try");
  auto result = download(input("/codex"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->sha256, sha256_of_abc);
  EXPECT_EQ(read_all(folder() / "Codex.exe"), "abc");
  EXPECT_FALSE(fs::exists(folder() / "Codex.exe.part"));

  // The leftover goes before the request, so even a refused download leaves none.
  write_file(folder() / "Other.exe.part", "junk from an earlier try");
  // The server answers unscripted paths with 404, as the expected message shows.
  auto refused = download(input("/not-scripted", "Other.exe"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "download failed with status 404 Not Found");
  // The leftover is removed before the request, so even a refused download leaves none.
  EXPECT_FALSE(fs::exists(folder() / "Other.exe.part"));
}

TEST_F(InstallerDownload, NoServerFailsWithTheClientsTextAndNoEvents) {
  // Takes the port of a server that is then destroyed, so the request goes to a port this test no
  // longer serves.
  std::uint16_t port = 0;
  {
    LocalHttpServer gone;
    port = gone.port();
  }
  auto result = download(InstallerDownloadInput{"http://127.0.0.1:" + std::to_string(port) + "/codex", "Codex.exe", {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(sink_.events().empty());
  auto bad_url = download(InstallerDownloadInput{"not a url", "Codex.exe", {}});
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_FALSE(bad_url.error().empty());
}

TEST_F(InstallerDownload, UnreadableFinalFileFailsTheDownload) {
  // A folder in the final file's place: its attributes can be read, its content cannot.
  fs::create_directories(folder() / "Codex.exe");
  serve("/codex", "abc");
  auto result = download(input("/codex"));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(server_.requests().empty());
}

class ThrowingSink : public pelmo::ipc::EventSink {
 public:
  // Throws on every event and counts the calls, to show the download goes on past a sink that
  // fails.
  void emit_to_all(std::string_view, std::string_view) override {
    ++calls;
    throw std::runtime_error("the window is gone");
  }
  int calls = 0;
};

TEST_F(InstallerDownload, AFailedEventSendNeverStopsTheWork) {
  serve("/codex", "abc");
  ThrowingSink sink;
  auto result = pelmo::commands::download_installer(input("/codex"), sink, {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->sha256, sha256_of_abc);
  // Three events: download at zero, the final download event, and verify. Each throw was absorbed,
  // and the work went on.
  EXPECT_EQ(sink.calls, 3);
}

TEST(Sha256File, KnownDigestsAndErrors) {
  TempDir temp;
  // The digests fix sha256_file's output for empty, short and long input, and for sizes around its
  // 8192-byte reads.
  const std::pair<std::string, const char*> cases[] = {
      {"", sha256_of_nothing},
      {"abc", sha256_of_abc},
      {std::string(1'000'000, 'a'), sha256_of_million_a},
      // A multiple of the read size, and one byte past it.
      {std::string(8192 * 3, 'a'), "d55c45e0e41a72b156e1795f2f688b0c999286433c88834fa2ad25cc7bea3a94"},
      {std::string(8192 * 3 + 1, 'a'), "3a25c3a1c66a11193503fa926656f2c96fdec8c49820fdb48635559494ec1f50"},
  };
  for (const auto& [content, digest] : cases) {
    write_file(temp.path() / "f", content);
    auto result = pelmo::commands::sha256_file(temp.path() / "f");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, digest);
  }
  auto missing = pelmo::commands::sha256_file(temp.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  // A missing file's error text carries the system's message and its error number in this form.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
