/*
 * Tests the update-manifest reader and the update check built on it. The reader parses and orders
 * semantic versions, validates RFC 3339 date-times, and turns an HTTP status and body into one of
 * three results: an error text, an empty optional meaning no update, or an update carrying a
 * download URL and signature. Packages are looked up by trying platform keys in order. Most cases
 * pass the fixed windows_keys list so their results do not depend on the build; one test uses
 * platform_keys(). The last test runs check_for_update against a local HTTP server to show the
 * reply body is capped at 1048576 bytes.
 */
#include "shell/updater/update_manifest.hpp"

#include <gtest/gtest.h>

#include "shell/updater_plugin.hpp"
#include "testkit/local_http_server.hpp"

#include <array>
#include <string>
#include <vector>

namespace pelmo::shell::updater {
namespace {

using nlohmann::json;

// Keys in preference order. The installer form comes first, so it wins when both are present, and
// the "no package" error lists the keys in this same order.
constexpr std::array<std::string_view, 2> windows_keys = {"windows-x86_64-nsis", "windows-x86_64"};

// Only the version varies; the top-level url and signature make the manifest valid for any
// platform key.
std::string top_level_manifest(const std::string& version) {
  return json{{"version", version}, {"url", "https://download.example/p.exe"}, {"signature", "c2ln"}}.dump();
}

// Checking each adjacent pair both ways, plus self-equality, pins down a total order. A
// pre-release sorts below its release. Numeric identifiers compare as numbers (beta.2 < beta.11,
// 1.2.0 < 1.10.0). Build metadata sorts after the bare release and between builds.
TEST(SemanticVersionOrder, FollowsMajorMinorPatchPreReleaseAndBuild) {
  // Each version is smaller than the next one.
  const std::vector<std::string> ascending = {
      "0.9.9",         "1.1.7",         "1.1.8-alpha",   "1.1.8-alpha.1", "1.1.8-alpha.beta",
      "1.1.8-beta",    "1.1.8-beta.2",  "1.1.8-beta.11", "1.1.8-rc.1",    "1.1.8",
      "1.1.8+build.1", "1.1.8+build.2", "1.1.9",         "1.2.0",         "1.10.0",
      "2.0.0",         "10.0.0",
  };
  // Writing i + 1 < size rather than i < size - 1 avoids unsigned wrap-around if the list were
  // empty.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = parse_semantic_version(ascending[i]);
    const auto b = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_EQ(compare_versions(*a, *a), 0) << ascending[i];
  }
}

// Refused forms include the following: other than three core parts, a "v" prefix, leading zeros in
// core or numeric pre-release parts, empty pre-release or build sections, empty identifiers,
// non-ASCII text, surrounding space, non-digits, a sign, and a major that overflows rather than
// wrapping.
TEST(SemanticVersionOrder, RefusesWhatIsNotASemanticVersion) {
  for (const std::string bad : {"", "1", "1.1", "1.1.8.0", "v1.1.8", "01.1.8", "1.01.8", "1.1.8-", "1.1.8-01",
                                "1.1.8+", "1.1.8-a..b", "1.1.8-é", " 1.1.8", "1.1.x", "-1.1.8",
                                "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

// Accepted forms include lower-case t and z, a space as separator, a leap day in a leap year,
// second 60, fractions and offsets. Refused forms include a missing time or offset, impossible
// days and months, hour 24, minute 60, an empty fraction, an offset without a colon or with hour
// 24, a one-digit month and any other separator.
TEST(Rfc3339DateTime, AcceptsDateTimesAndRefusesTheRest) {
  for (const std::string good : {"2026-05-01T10:00:00Z", "2026-05-01t10:00:00z", "2026-05-01 10:00:00Z",
                                 "2024-02-29T23:59:60.123456+08:00", "2026-12-31T00:00:00-05:30"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  for (const std::string bad : {"", "2026-05-01", "2026-05-01T10:00:00", "yesterday", "2026-13-01T10:00:00Z",
                                "2025-02-29T10:00:00Z", "2026-04-31T10:00:00Z", "2026-05-01T24:00:00Z",
                                "2026-05-01T10:60:00Z", "2026-05-01T10:00:00.Z", "2026-05-01T10:00:00+0800",
                                "2026-05-01T10:00:00+24:00", "2026-5-01T10:00:00Z", "2026-05-01X10:00:00Z"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

// "No update" is a success whose inner optional is empty. A 204 means no update whatever its body.
// Versions not above the running one also mean no update, including its own pre-release
// (1.1.8-rc.1 < 1.1.8). A missing platform package is no error when nothing newer is offered.
TEST(UpdateReply, NoUpdateCases) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"204 with no body", 204, ""},
      {"204 whatever it carries", 204, top_level_manifest("9.0.0")},
      {"equal version", 200, top_level_manifest("1.1.8")},
      {"older version", 200, top_level_manifest("1.1.7")},
      {"pre-release of the running version", 200, top_level_manifest("1.1.8-rc.1")},
      {"equal version, no package for this platform",
       200, json{{"version", "1.1.8"}, {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}}.dump()},
  };
  for (const auto& c : cases) {
    const auto reply = read_update_reply(c.status, c.body, "1.1.8", windows_keys);
    // The outer expected must hold a value; error() is streamed only to explain a failure.
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
    EXPECT_FALSE(reply->has_value()) << c.name;
  }
}

// Errors are compared as exact text. Any status other than 200 or 204 is an error, and a 302 is
// not followed. Field checks run even for an equal version: a bad pub_date or missing signature
// fails there. In contrast, a missing platform package only fails once the version is newer.
TEST(UpdateReply, InvalidReplies) {
  struct Case {
    const char* name;
    int status;
    json manifest;
    std::string error;
  };
  const json package = {{"url", "https://download.example/p.exe"}, {"signature", "c2ln"}};
  const std::vector<Case> cases = {
      {"server error", 500, top_level_manifest("2.0.0"), "the update endpoint answered with HTTP status 500"},
      {"not found", 404, "", "the update endpoint answered with HTTP status 404"},
      {"redirect left unfollowed", 302, "", "the update endpoint answered with HTTP status 302"},
      {"bad pub_date even for an equal version", 200,
       json{{"version", "1.1.8"}, {"pub_date", "last Tuesday"}, {"url", "u"}, {"signature", "s"}},
       "the update manifest is invalid: \"pub_date\" is not an RFC 3339 date-time: last Tuesday"},
      {"missing url", 200, json{{"version", "2.0.0"}, {"signature", "s"}},
       "the update manifest is invalid: missing \"url\""},
      {"missing signature", 200, json{{"version", "2.0.0"}, {"url", "u"}},
       "the update manifest is invalid: missing \"signature\""},
      {"missing signature for an equal version", 200, json{{"version", "1.1.8"}, {"url", "u"}},
       "the update manifest is invalid: missing \"signature\""},
      {"platform entry without signature", 200,
       json{{"version", "2.0.0"}, {"platforms", {{"windows-x86_64", {{"url", "u"}}}}}},
       "the update manifest is invalid: missing \"signature\" for platform \"windows-x86_64\""},
      {"missing version", 200, json{{"url", "u"}, {"signature", "s"}},
       "the update manifest is invalid: missing \"version\""},
      {"version not semantic", 200, json{{"version", "2.0"}, {"url", "u"}, {"signature", "s"}},
       "the update manifest is invalid: \"version\" \"2.0\" is not a semantic version"},
      {"version a number", 200, json{{"version", 2}, {"url", "u"}, {"signature", "s"}},
       "the update manifest is invalid: \"version\" is not a string"},
      {"notes not text", 200, json{{"version", "2.0.0"}, {"notes", 5}, {"url", "u"}, {"signature", "s"}},
       "the update manifest is invalid: \"notes\" is not a string"},
      {"not an object", 200, json::array({1, 2}), "the update manifest is invalid: the reply is not a JSON object"},
      {"newer version, no package for this platform", 200,
       json{{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", package}, {"windows-aarch64", package}}}},
       "the update manifest has no package for this platform (windows-x86_64-nsis, windows-x86_64)"},
  };
  for (const auto& c : cases) {
    // A string manifest is sent as is, so "" gives an empty body rather than the JSON text of an
    // empty string.
    const std::string body = c.manifest.is_string() ? c.manifest.get<std::string>() : c.manifest.dump();
    const auto reply = read_update_reply(c.status, body, "1.1.8", windows_keys);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name;
  }
  // Malformed JSON is checked outside the table because a Case stores a json value and cannot hold
  // a truncated body.
  const auto not_json = read_update_reply(200, "{\"version\": ", "1.1.8", windows_keys);
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error(), "the update manifest is invalid: the reply is not JSON");
}

// The chosen entry follows the order of windows_keys, not of the manifest. In the second case the
// linux entry is ignored and the plain key is used.
TEST(UpdateReply, PlatformChoice) {
  const auto entry = [](const std::string& name) {
    return json{{"url", "https://download.example/" + name}, {"signature", "sig-" + name}};
  };
  struct Case {
    const char* name;
    json platforms;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"installer form first", {{"windows-x86_64", entry("plain")}, {"windows-x86_64-nsis", entry("nsis")}}, "nsis"},
      {"plain form next", {{"windows-x86_64", entry("plain")}, {"linux-x86_64", entry("linux")}}, "plain"},
      {"only the installer form", {{"windows-x86_64-nsis", entry("nsis")}}, "nsis"},
  };
  for (const auto& c : cases) {
    // There is no top-level url or signature, so the package must come from the platforms object.
    const json manifest = {{"version", "1.2.0"}, {"platforms", c.platforms}};
    const auto reply = read_update_reply(200, manifest.dump(), "1.1.8", windows_keys);
    ASSERT_TRUE(reply.has_value() && reply->has_value()) << c.name;
    EXPECT_EQ((*reply)->download_url, "https://download.example/" + c.url) << c.name;
    EXPECT_EQ((*reply)->signature, "sig-" + c.url) << c.name;
  }
  // Top-level url and signature serve every platform.
  const auto everywhere = read_update_reply(200, top_level_manifest("1.1.9"), "1.1.8", windows_keys);
  ASSERT_TRUE(everywhere.has_value() && everywhere->has_value());
  EXPECT_EQ((*everywhere)->download_url, "https://download.example/p.exe");
}

// platform_keys() gives this build's keys. The expectations assume a Windows build matches
// "windows-x86_64" and any other build matches "linux-x86_64".
TEST(UpdateReply, ThisBuildLooksUpItsOwnPlatform) {
  const json manifest = {{"version", "1.2.0"},
                         {"platforms",
                          {{"linux-x86_64", {{"url", "https://download.example/linux"}, {"signature", "l"}}},
                           {"windows-x86_64", {{"url", "https://download.example/windows"}, {"signature", "w"}}}}}};
  const auto reply = read_update_reply(200, manifest.dump(), "1.1.8", platform_keys());
  ASSERT_TRUE(reply.has_value() && reply->has_value());
#ifdef _WIN32
  EXPECT_EQ((*reply)->download_url, "https://download.example/windows");
#else
  EXPECT_EQ((*reply)->download_url, "https://download.example/linux");
#endif
}

// Unknown fields such as "extra" and non-ASCII notes must survive into the update object.
TEST(UpdateReply, UpdateObjectCarriesTheManifest) {
  const json manifest = {{"version", "1.2.0-beta.1"},
                         {"notes", "修复与改进"},
                         {"pub_date", "2026-05-01T10:00:00Z"},
                         {"url", "https://download.example/p.exe"},
                         {"signature", "c2ln"},
                         {"extra", {1, 2}}};
  const auto reply = read_update_reply(200, manifest.dump(), "1.1.8", windows_keys);
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  // update_object echoes its second argument as "rid". It fills currentVersion from the running
  // version, date from pub_date and body from notes, and puts the whole parsed manifest under
  // rawJson.
  const json object = update_object(**reply, 7);
  EXPECT_EQ(object, (json{{"rid", 7},
                          {"currentVersion", "1.1.8"},
                          {"version", "1.2.0-beta.1"},
                          {"date", "2026-05-01T10:00:00Z"},
                          {"body", "修复与改进"},
                          {"rawJson", manifest}}));

  const auto bare = read_update_reply(200, top_level_manifest("2.0.0"), "1.1.8", windows_keys);
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  const json bare_object = update_object(**bare, 1);
  // Without pub_date or notes, the keys are present with null values rather than left out.
  EXPECT_TRUE(bare_object["date"].is_null());
  EXPECT_TRUE(bare_object["body"].is_null());
}

// A body of exactly 1048576 bytes is accepted, and one byte more fails. This holds both with a
// known length and with chunked framing. A body that ends only when the connection closes must
// also stop being read once it passes the bound.
TEST(UpdateCheck, AReplyLongerThanAnyManifestIsNotRead) {
  constexpr std::size_t bound = 1024 * 1024;
  // A manifest offering 1.2.0 for every platform, its notes bringing it to `size` bytes.
  const auto manifest = [](std::size_t size) {
    const std::string head = R"({"version":"1.2.0","url":"https://download.example/p","signature":"c2ln","notes":")";
    // The 2 accounts for the closing quote and brace. With size = bound, the head, the padding and
    // those two bytes total exactly 1048576. The size must exceed head.size() + 2.
    return head + std::string(size - head.size() - 2, 'n') + "\"}";
  };
  const auto chunked = [](testkit::ScriptedResponse reply) {
    reply.framing = testkit::ScriptedResponse::Framing::chunked;
    return reply;
  };
  testkit::ScriptedResponse endless;  // notes that never end, until 256 MiB have gone out
  // The notes string is never closed. Filler bytes follow it until filler_size have been sent or
  // the client stops reading.
  endless.body = R"({"version":"1.2.0","notes":")";
  endless.framing = testkit::ScriptedResponse::Framing::until_close;
  endless.filler = 'n';
  endless.filler_size = 256 * 1024 * 1024;
  struct Case {
    std::string name;
    testkit::ScriptedResponse reply;
    bool offered;
  } cases[] = {
      {"exactly the bound", {.body = manifest(bound)}, true},
      {"exactly the bound, chunked", chunked({.body = manifest(bound)}), true},
      {"one byte more", {.body = manifest(bound + 1)}, false},
      {"one byte more, chunked", chunked({.body = manifest(bound + 1)}), false},
      {"notes without end", endless, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LocalHttpServer server;
    server.set_response("/pelmo/latest.json", c.reply);
    // The endpoint points at the local server. The running version 1.1.8 makes the offered 1.2.0
    // newer.
    shell::UpdaterSettings settings{.endpoint = server.url("/pelmo/latest.json"), .pubkey = "", .current_version = "1.1.8", .client = {}};
    const auto checked = shell::check_for_update(settings);
    if (c.offered) {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      ASSERT_TRUE(checked->has_value());
      EXPECT_EQ((*checked)->version, "1.2.0");
    } else {
      ASSERT_FALSE(checked.has_value());
      // The same message is expected for every framing, so the limit counts body bytes however
      // they arrive.
      EXPECT_EQ(checked.error(), "error reading response body: the body is longer than 1048576 bytes");
    }
    // This waits up to 20 seconds for the single answer to finish before reading the server's
    // request log.
    ASSERT_TRUE(server.wait_for_answers(1, std::chrono::seconds(20)));
    // The 32 MiB ceiling sits far below the 256 MiB endless body, which shows the client stopped
    // reading soon after the bound instead of draining the reply, with room left for buffering.
    EXPECT_LT(*server.requests()[0].body_bytes_sent, 32u * 1024 * 1024);
  }
}

}  // namespace
}  // namespace pelmo::shell::updater
