// The session-token commands against a real Secret Service (gnome-keyring on a throw-away keyring),
// driven in a child process as the page drives them, and without any Secret Service reachable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/session_token.hpp"
#include "pelmo/deployment.hpp"
#include "testkit/child_process.hpp"
#include "testkit/secret_service.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Service attribute under which the commands store entries; lookup and search filter on it.
const std::string app_id(pelmo::deployment::application_identifier);

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Runs one command in a child process with `env`; answers the parsed {"ok":...} / {"err":...} line.
json invoke(const std::string& command, const json& args,
            const std::map<std::string, std::optional<std::string>>& env) {
  // Runs the session_token_call fixture with the given environment; a std::nullopt value is how
  // the last test leaves a variable out. json::parse throws on output that is not JSON, which
  // fails the test.
  const pelmo::testkit::ChildResult result =
      pelmo::testkit::run_child({PELMO_FIXTURE_DIR "/session_token_call", command, args.dump()}, env);
  EXPECT_EQ(result.exit_code, 0) << command << " stderr: " << result.err;
  return json::parse(result.out);
}

json ok(const json& value) { return json{{"ok", value}}; }
json err(const std::string& text) { return json{{"err", text}}; }

class SessionTokenStore : public ::testing::Test {
 protected:
  // One sandboxed store serves the whole suite. The tests stay apart by each using its own
  // accounts.
  static void SetUpTestSuite() { sandbox_ = std::make_unique<pelmo::testkit::SecretServiceSandbox>(); }
  static void TearDownTestSuite() { sandbox_.reset(); }

  static json call(const std::string& command, const json& args) {
    return invoke(command, args, sandbox_->environment());
  }
  static json save(const std::string& account, const std::string& token) {
    return call("save_assistant_token", {{"account", account}, {"token", token}});
  }
  static json load(const std::string& account) { return call("load_assistant_session", {{"account", account}}); }
  static json clear(const std::string& account) { return call("clear_assistant_session", {{"account", account}}); }

  // What the Secret Service holds, read by an independent client: secret-tool.
  static pelmo::testkit::ChildResult lookup(const std::string& user) {
    // Prints the stored secret, or exits nonzero when nothing matches, as the clear test relies
    // on.
    return pelmo::testkit::run_child({"secret-tool", "lookup", "service", app_id, "username", user},
                              sandbox_->environment());
  }
  // Lists every matching item with its label, which the tests count and inspect.
  static pelmo::testkit::ChildResult search(const std::string& user) {
    return pelmo::testkit::run_child({"secret-tool", "search", "--all", "service", app_id, "username", user},
                              sandbox_->environment());
  }

  static std::unique_ptr<pelmo::testkit::SecretServiceSandbox> sandbox_;
};

std::unique_ptr<pelmo::testkit::SecretServiceSandbox> SessionTokenStore::sandbox_;

TEST_F(SessionTokenStore, SavesTrimmedTokenUnderTrimmedAccountAndLoadsIt) {
  // The account loses surrounding ASCII blanks and U+3000, and the token loses its newline, spaces
  // and tab; the space inside the token stays.
  EXPECT_EQ(save(" \tTrim.User@example.com\u3000", "\n tok-en 1 \t"), ok(nullptr));

  const auto stored = lookup("Trim.User@example.com");
  EXPECT_EQ(stored.exit_code, 0);
  EXPECT_EQ(stored.out, "tok-en 1");
  const auto item = search("Trim.User@example.com");
  // The item label is the trimmed account, a dot, and the application identifier.
  EXPECT_NE(item.out.find("label = Trim.User@example.com." + app_id + "\n"), std::string::npos) << item.out;

  EXPECT_EQ(load("Trim.User@example.com"), ok("tok-en 1"));
  EXPECT_EQ(load("  Trim.User@example.com "), ok("tok-en 1"));
  // The account is the key as given: letter case is kept.
  EXPECT_EQ(load("trim.user@example.com"), ok(nullptr));
}

TEST_F(SessionTokenStore, SavingAgainKeepsOnlyTheSecondToken) {
  const std::string account = "twice@example.com";
  EXPECT_EQ(save(account, "first"), ok(nullptr));
  EXPECT_EQ(save(account, "second"), ok(nullptr));
  EXPECT_EQ(load(account), ok("second"));
  const std::string items = search(account).out;
  std::size_t count = 0;
  // Counts "label = " lines: one item means the second save replaced the first instead of adding
  // another.
  for (std::size_t at = items.find("label = "); at != std::string::npos; at = items.find("label = ", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << items;
}

TEST_F(SessionTokenStore, BlankTokenIsRefusedAndLeavesTheStoredOneUntouched) {
  const std::string account = "keep@example.com";
  ASSERT_EQ(save(account, "kept-token"), ok(nullptr));
  // Unicode spaces such as U+3000 and U+2003 count as blank too.
  for (const std::string blank : {"", "   ", "\t\r\n", "\u3000\u2003"}) {
    EXPECT_EQ(save(account, blank), err("account and token are required")) << json(blank).dump();
  }
  EXPECT_EQ(load(account), ok("kept-token"));
}

TEST_F(SessionTokenStore, MissingEntriesAnswerNull) {
  // A missing entry loads as null, and clearing it still succeeds.
  EXPECT_EQ(load("nobody@example.com"), ok(nullptr));
  EXPECT_EQ(clear("nobody@example.com"), ok(nullptr));
}

TEST_F(SessionTokenStore, ClearRemovesTheToken) {
  const std::string account = "clear@example.com";
  ASSERT_EQ(save(account, "to-be-cleared"), ok(nullptr));
  EXPECT_EQ(clear(" " + account + " "), ok(nullptr));
  EXPECT_EQ(load(account), ok(nullptr));
  EXPECT_NE(lookup(account).exit_code, 0);
  EXPECT_EQ(clear(account), ok(nullptr));
}

// Secrets the commands never write themselves, put there through the store directly.
TEST_F(SessionTokenStore, StoredSecretsThatAreNotAToken) {
  // Gives this test process the sandbox environment, so credential_entry below reaches the same
  // store as the child.
  sandbox_->export_to_process();
  struct Case {
    std::string account;
    std::string secret;
    json expected;
  };
  // Secrets that are blank or empty load as no token, and padding is trimmed on load. Bytes that
  // are not UTF-8 give the store's decoding error.
  const std::vector<Case> cases = {
      {"blank@example.com", " \t\u3000 ", ok(nullptr)},
      {"empty@example.com", "", ok(nullptr)},
      {"padded@example.com", "  inner  space \n", ok("inner  space")},
      {"binary@example.com", "\xff\xfe\x41", err("Data is not UTF-8 encoded")},
  };
  for (const auto& c : cases) {
    auto entry = pelmo::commands::credential_entry(c.account);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    ASSERT_TRUE(entry->set_password(c.secret).has_value()) << c.account;
    EXPECT_EQ(load(c.account), c.expected) << c.account;
  }
}

TEST_F(SessionTokenStore, BlankAccountsGetEachCommandsOwnText) {
  // Save reports both fields as required, while load and clear each report only the account.
  for (const std::string blank : {"", " ", "\t\n\u3000"}) {
    EXPECT_EQ(save(blank, "token"), err("account and token are required"));
    EXPECT_EQ(load(blank), err("account is required"));
    EXPECT_EQ(clear(blank), err("account is required"));
  }
}

TEST_F(SessionTokenStore, AccountLimitIsOnUtf8Bytes) {
  const std::string user_error = "Attribute 'user' is longer than platform limit of 513 chars";
  // 500 letters plus the 12-byte domain make 512.
  const std::string longest = repeat("a", 500) + "@example.com";  // 512 bytes
  ASSERT_EQ(longest.size(), 512u);
  struct Case {
    std::string account;
    bool fits;
  };
  // The limit is 513 UTF-8 bytes. At 3 bytes each, 171 euro signs make 513 and fit, while 172 make
  // 516 and do not. Blanks are trimmed before counting.
  const std::vector<Case> cases = {
      {longest + "x", true},                 // 513 bytes
      {longest + "xy", false},               // 514 bytes
      {repeat("\u20ac", 171), true},         // 513 bytes in 171 characters
      {repeat("\u20ac", 172), false},        // 516 bytes in 172 characters
      {"  " + longest + "x  ", true},        // blanks around do not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.size());
    if (c.fits) {
      EXPECT_EQ(save(c.account, "limit-token"), ok(nullptr));
      EXPECT_EQ(load(c.account), ok("limit-token"));
      EXPECT_EQ(clear(c.account), ok(nullptr));
    } else {
      // An account over the limit fails the same way for save, load and clear.
      EXPECT_EQ(save(c.account, "limit-token"), err(user_error));
      EXPECT_EQ(load(c.account), err(user_error));
      EXPECT_EQ(clear(c.account), err(user_error));
    }
  }
}

TEST_F(SessionTokenStore, TokenLimitIsOnUtf16Units) {
  const std::string token_error = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  struct Case {
    std::string token;
    bool fits;
  };
  // The cases put the cut between 1,280 and 1,281 UTF-16 units. An emoji takes two units, so 640
  // fit and 641 make 1,282. A CJK character takes one unit, so 1,280 of them fit despite being
  // 3,840 UTF-8 bytes.
  const std::vector<Case> cases = {
      {repeat("t", 1280), true},
      {repeat("t", 1281), false},
      {repeat("\U0001F600", 640), true},   // 1,280 units, 2,560 UTF-8 bytes
      {repeat("\U0001F600", 641), false},  // 641 characters, 1,282 units
      {repeat("\u4e2d", 1280), true},      // 3,840 UTF-8 bytes, 1,280 units
  };
  const std::string account = "limits@example.com";
  ASSERT_EQ(save(account, "before"), ok(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.size());
    if (c.fits) {
      EXPECT_EQ(save(account, c.token), ok(nullptr));
      EXPECT_EQ(load(account), ok(c.token));
    } else {
      // A refused save must leave the earlier token loadable unchanged.
      const json before = load(account);
      EXPECT_EQ(save(account, c.token), err(token_error));
      EXPECT_EQ(load(account), before);
    }
  }
}

TEST_F(SessionTokenStore, NoFileHoldsTheTokenInTheClear) {
  const std::string token = "clear-text-canary-7f3e9a";
  ASSERT_EQ(save("canary@example.com", token), ok(nullptr));
  ASSERT_EQ(load("canary@example.com"), ok(token));
  std::size_t files = 0;
  // Reads every regular file under the sandbox root and requires the token text to appear in none
  // of them.
  for (const auto& item : fs::recursive_directory_iterator(sandbox_->root())) {
    if (!item.is_regular_file()) continue;
    ++files;
    std::ifstream in(item.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(token), std::string::npos) << item.path();
  }
  // The keyring file itself is among the files looked at.
  EXPECT_TRUE(fs::exists(sandbox_->root() / "data/keyrings/login.keyring"));
  EXPECT_GT(files, 1u);
}

// Without a reachable, unlocked store every command that needs it fails with the access text,
// and the program ends normally.
TEST(SessionTokenWithoutSecretService, CommandsReportInaccessibleStorage) {
  using Sandbox = pelmo::testkit::SecretServiceSandbox;
  using Env = std::map<std::string, std::optional<std::string>>;
  // Three stores: a bus with no secret service, a keyring daemon with no collection, and a keyring
  // that gets locked after a save.
  const Sandbox bare_bus(Sandbox::Service::none);
  const Sandbox no_collection(Sandbox::Service::keyring_without_collection);
  const Sandbox locked(Sandbox::Service::keyring);
  // Saves before locking, so the locked case has a real token behind the lock.
  ASSERT_EQ(invoke("save_assistant_token", {{"account", "a@example.com"}, {"token", "t"}}, locked.environment()),
            ok(nullptr));
  locked.lock_login_keyring();
  Env unreachable_bus = bare_bus.environment();
  // Points the bus address at a path inside the sandbox where nothing listens.
  unreachable_bus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (bare_bus.root() / "no-such-bus").string();
  Env no_bus_at_all = bare_bus.environment();
  no_bus_at_all["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;

  const json no_answer = nullptr;  // the command must fail with the access text
  struct Case {
    std::string setup;
    Env env;
    json save, load, clear;  // the expected reply, or no_answer
  };
  const std::vector<Case> cases = {
      {"bus without a Secret Service", bare_bus.environment(), no_answer, no_answer, no_answer},
      {"bus address with nothing behind it", unreachable_bus, no_answer, no_answer, no_answer},
      {"no bus address and no display", no_bus_at_all, no_answer, no_answer, no_answer},
      // Nothing can be stored, and nothing is stored anywhere to be found.
      {"keyring daemon without a collection", no_collection.environment(), no_answer, ok(nullptr), ok(nullptr)},
      // The token is there but out of reach: neither "no token" nor a clear that leaves it behind.
      {"locked login keyring", locked.environment(), no_answer, no_answer, no_answer},
  };
  const std::string prefix = "Couldn't access platform secure storage: ";
  for (const auto& c : cases) {
    // Each case runs save, load and clear in that order, each with its expected reply or
    // no_answer.
    const std::vector<std::pair<std::string, std::pair<json, json>>> calls = {
        {"save_assistant_token", {{{"account", "a@example.com"}, {"token", "t2"}}, c.save}},
        {"load_assistant_session", {{{"account", "a@example.com"}}, c.load}},
        {"clear_assistant_session", {{{"account", "a@example.com"}}, c.clear}},
    };
    for (const auto& [command, call] : calls) {
      SCOPED_TRACE(c.setup + ": " + command);
      const json reply = invoke(command, call.first, c.env);
      if (!call.second.is_null()) {
        EXPECT_EQ(reply, call.second);
        continue;
      }
      ASSERT_TRUE(reply.contains("err")) << reply.dump();
      const std::string text = reply["err"];
      // rfind with position 0 is a prefix test; the size check requires a detail after the prefix.
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      EXPECT_GT(text.size(), prefix.size());
    }
  }
}

}  // namespace
