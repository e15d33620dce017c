/*
 * Tests dispatch_call, which finds a page call's command in a table of CommandRow entries and
 * decodes its JSON arguments into the row's parameters. It then runs the body and answers through
 * the call's Responder with an ok flag and JSON text. Fakes supplies bodies that count their runs.
 * Call wraps a PageCall with a promise, so a test can poll or wait for the single answer.
 * Synchronous rows answer before dispatch returns. The download row runs on another thread, may
 * emit events through the EventSink, and answers when it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ipc/dispatch.hpp"
#include "lib.hpp"

namespace pelmo::ipc {
namespace {

using nlohmann::json;

// Keeps every emitted event as "event payload". The mutex is there because download bodies emit
// from pool threads while the test thread may read.
struct Events final : EventSink {
  void emit_to_all(std::string_view event, std::string_view payload) override {
    const std::lock_guard lock(mutex);
    lines.push_back(std::string(event) + " " + std::string(payload));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// One answer as the responder reported it. The defaulted == lets EXPECT_EQ compare whole answers,
// and operator<< below makes failures readable.
struct Answered {
  bool ok;
  std::string json_text;
  bool operator==(const Answered&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answered& a) { return out << (a.ok ? "ok " : "err ") << a.json_text; }

// A page call whose answer can be waited for.
struct Call {
  // The promise sits in a shared_ptr because Responder is copyable and its copies share the
  // callback, so the promise must outlive whichever copy answers. The lambda also captures this.
  // Call holds an atomic and cannot be moved, so that pointer stays valid; several Calls are kept
  // through unique_ptr.
  explicit Call(std::string command, PageCall::Arguments args = json::object()) {
    call.command = std::move(command);
    call.args = std::move(args);
    auto promise = std::make_shared<std::promise<Answered>>();
    answer = promise->get_future();
    call.responder = Responder([promise, this](bool ok, std::string text) {
      ++answers;
      promise->set_value({ok, std::move(text)});
    });
  }
  Answered wait() {
    // The 30-second bound turns a missing answer into a failure instead of a hang. "<no answer>"
    // matches no expected value in any test.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "<no answer>"};
    return answer.get();
  }
  // A zero-timeout poll, used to tell whether the answer came before dispatch returned.
  bool is_ready() { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  PageCall call;
  std::future<Answered> answer;
  // Counts how many times the callback ran. A second set_value on the promise would throw, so this
  // is checked to be 1.
  std::atomic<int> answers{0};
};

// Bodies shaped as the real ones are: they record that they ran and where.
struct Fakes {
  // Bumped by every body, including those on pool threads. A count of 0 proves that argument
  // errors stop a call before its body runs.
  std::atomic<int> runs{0};
  std::thread::id body_thread;
  // The promise can be set only once, so each test releases it at most once, and every download
  // body waits on the shared future.
  std::promise<void> release;  // the download body waits for it
  std::shared_future<void> released = release.get_future().share();

  // The lambdas' parameter types decide what each row decodes. Error texts name keys such as
  // `account` and `input`, and check_command_table compares each row with the command of the same
  // name.
  std::vector<CommandRow> table() {
    return {
        command_row("launch_codex",
                    [this] {
                      ++runs;
                      return std::expected<CodexInstallation, std::string>(CodexInstallation{true, "C:\\Codex", "windows"});
                    }),
        command_row("detect_codex_installation",
                    [this] {
                      ++runs;
                      return CodexInstallation{};
                    }),
        command_row("save_assistant_token",
                    [this](std::string_view account, std::string_view token) -> std::expected<void, std::string> {
                      ++runs;
                      // An error value is answered as a JSON string with ok false. A thrown
                      // exception is answered as "task failed: " plus its what() text.
                      if (account.empty()) return std::unexpected(std::string("account is required"));
                      if (token == "throw") throw std::runtime_error("boom");
                      return {};
                    }),
        command_row("load_assistant_session",
                    [this](std::string_view account) -> std::expected<std::optional<std::string>, std::string> {
                      ++runs;
                      // nullopt is answered as JSON null. The string below holds a quote, to show
                      // the answer is JSON-escaped.
                      if (account == "none") return std::nullopt;
                      return std::string("tok\"en");
                    }),
        command_row("install_selected_pelmo_scenarios",
                    [this](const ScenarioInstallInput& input) -> std::expected<ScenarioInstallResult, std::string> {
                      ++runs;
                      return ScenarioInstallResult{input.scenarioIds};
                    }),
        command_row("download_and_install_codex",
                    [this](InstallerDownloadInput input,
                           EventSink& app) -> std::expected<DownloadedInstaller, std::string> {
                      ++runs;
                      // Recorded so the test can prove the body did not run on the dispatching
                      // thread.
                      body_thread = std::this_thread::get_id();
                      // Holds the body until the test releases it, so a test can see that dispatch
                      // returned while the call is still open.
                      released.wait();
                      if (input.url == "throw") throw std::runtime_error("lost");
                      // Non-ASCII text, a backslash and a quote check that an error string comes
                      // back JSON-encoded and otherwise unchanged.
                      if (input.url == "fail") return std::unexpected(std::string("下载失败 \\ \"x\""));
                      app.emit_to_all("pelmo://installer-download-progress", R"({"phase":"done"})");
                      return DownloadedInstaller{"/tmp/" + input.fileName, std::string(64, 'a')};
                    }),
    };
  }
};

// fakes is declared before table, so Fakes is fully built when table() captures it.
class Dispatch : public ::testing::Test {
 protected:
  Fakes fakes;
  std::vector<CommandRow> table = fakes.table();
  Events events;

  bool dispatch(Call& c) { return dispatch_call(table, c.call, events); }
};

// Names must match a row exactly, with case and trailing space counting. A name with no row, even
// check_pelmo_codex_config, makes dispatch return false, leaves the responder unanswered and runs
// no body.
TEST_F(Dispatch, UnknownAndUnwiredNamesAreLeftUnanswered) {
  for (const char* name : {"no_such_command", "Launch_codex", "launch_codex ", "plugin:process|exit", "",
                           "check_pelmo_codex_config"}) {
    Call c(name);
    EXPECT_FALSE(dispatch(c)) << name;
    EXPECT_FALSE(c.call.responder.answered()) << name;
  }
  EXPECT_EQ(fakes.runs, 0);
}

// Unknown argument keys are ignored. Struct results serialize with their field order, void gives
// null, an error value gives ok false, and a thrown exception gets the "task failed: " prefix.
TEST_F(Dispatch, SynchronousAnswersAndTheirJsonForms) {
  struct Case {
    const char* command;
    json args;
    Answered expected;
  };
  const Case cases[] = {
      {"launch_codex", json::object(), {true, R"({"installed":true,"path":"C:\\Codex","platform":"windows"})"}},
      {"detect_codex_installation", json{{"extra", 1}}, {true, R"({"installed":false,"path":null,"platform":"windows"})"}},
      {"save_assistant_token", json{{"account", "a"}, {"token", "t"}}, {true, "null"}},
      {"save_assistant_token", json{{"account", ""}, {"token", "t"}}, {false, R"("account is required")"}},
      {"save_assistant_token", json{{"account", "a"}, {"token", "throw"}}, {false, R"("task failed: boom")"}},
      {"load_assistant_session", json{{"account", "a"}}, {true, R"("tok\"en")"}},
      {"load_assistant_session", json{{"account", "none"}}, {true, "null"}},
      {"install_selected_pelmo_scenarios", json{{"input", {{"sourceRoot", "s"}, {"targetRoot", "t"}, {"scenarioIds", json::array()}}}},
       {true, R"({"installedIds":[]})"}},
  };
  for (const auto& c : cases) {
    Call call(c.command, c.args);
    EXPECT_TRUE(dispatch(call)) << c.command;
    ASSERT_TRUE(call.is_ready()) << c.command << ": a synchronous command answers before dispatch returns";
    EXPECT_EQ(call.wait(), c.expected) << c.command << " " << c.args;
  }
}

// A null where a string is needed, or a bytes payload instead of a JSON object, is rejected with a
// message naming the key and the command. dispatch still returns true, because the call was
// handled, and no body runs.
TEST_F(Dispatch, ArgumentErrorsRejectWithoutRunningTheBody) {
  Call call("save_assistant_token", json{{"account", nullptr}});
  EXPECT_TRUE(dispatch(call));
  EXPECT_EQ(call.wait(), (Answered{false, R"("invalid args `account` for command `save_assistant_token`: invalid type: null, expected a string")"}));
  Call bytes("load_assistant_session", std::vector<std::uint8_t>{'x'});
  EXPECT_TRUE(dispatch(bytes));
  EXPECT_EQ(bytes.wait().json_text,
            R"("invalid args `account` for command `load_assistant_session`: command load_assistant_session expected a value for key account but the IPC call used a bytes payload")");
  EXPECT_EQ(fakes.runs, 0);
}

TEST_F(Dispatch, DownloadRunsAsATaskOnTheBlockingPoolAndAnswersWhenItEnds) {
  Call call("download_and_install_codex", json{{"input", {{"url", "http://127.0.0.1/x"}, {"fileName", "Codex.msix"}}}});
  EXPECT_TRUE(dispatch(call));
  // The body is held: dispatch has returned and the call is still open.
  EXPECT_FALSE(call.is_ready());
  // Only after release can the body finish and answer.
  fakes.release.set_value();
  EXPECT_EQ(call.wait(), (Answered{true, R"({"path":"/tmp/Codex.msix","sha256":")" + std::string(64, 'a') + R"("})"}));
  // The body ran off the test thread, and the event it emitted reached the sink before the answer.
  EXPECT_NE(fakes.body_thread, std::this_thread::get_id());
  EXPECT_EQ(events.lines, std::vector<std::string>{R"(pelmo://installer-download-progress {"phase":"done"})"});
  EXPECT_EQ(call.answers, 1);
}

// Released first, so every body below runs straight through.
TEST_F(Dispatch, DownloadTaskReadsItsOwnInputAndPassesErrorsUnchanged) {
  fakes.release.set_value();
  // A JSON array is read positionally as InstallerDownloadInput, and its length must match the
  // struct's. The task rejects it before the body runs.
  Call bad("download_and_install_codex", json{{"input", json::array({"u"})}});
  EXPECT_TRUE(dispatch(bad));  // handled: the task rejects it
  EXPECT_EQ(bad.wait(), (Answered{false, R"("invalid args `input` for command `download_and_install_codex`: invalid length 1, expected struct InstallerDownloadInput with 3 elements")"}));
  EXPECT_EQ(fakes.runs, 0);

  Call failing("download_and_install_codex", json{{"input", {{"url", "fail"}, {"fileName", "a.exe"}}}});
  EXPECT_TRUE(dispatch(failing));
  EXPECT_EQ(failing.wait(), (Answered{false, R"("下载失败 \\ \"x\"")"}));

  Call throwing("download_and_install_codex", json{{"input", {{"url", "throw"}, {"fileName", "a.exe"}}}});
  EXPECT_TRUE(dispatch(throwing));
  EXPECT_EQ(throwing.wait(), (Answered{false, R"("task failed: lost")"}));
}

// Four downloads start while none may finish. If the pool ran them one at a time, runs would stay
// at 1.
TEST_F(Dispatch, SeveralDownloadsRunAtOnce) {
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::make_unique<Call>("download_and_install_codex",
                                           json{{"input", {{"url", "u"}, {"fileName", std::to_string(i) + ".exe"}}}}));
    EXPECT_TRUE(dispatch(*calls.back()));
  }
  // All four bodies start while none may finish: each holds a pool thread of its own.
  for (int spin = 0; fakes.runs < 4 && spin < 3000; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 3000 × 10 ms, that is 30 seconds, for all four bodies to start.
  EXPECT_EQ(fakes.runs, 4);
  fakes.release.set_value();
  for (auto& c : calls) EXPECT_TRUE(c->wait().ok);
}

// Eight threads race to answer through their own copies of one Responder. The callback runs once,
// and the untouched copy sees the call as answered.
TEST(Responder, AnswersExactlyOnceFromAnyThread) {
  std::atomic<int> calls{0};
  std::string first;
  Responder responder([&](bool, std::string text) {
    ++calls;
    first = std::move(text);
  });
  const Responder copy = responder;
  EXPECT_FALSE(copy.answered());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Captured by value, so each thread has its own copy. mutable allows the non-const resolve and
    // reject_text calls.
    threads.emplace_back([responder, i]() mutable {
      if (i % 2) {
        responder.resolve(json(i));
      } else {
        responder.reject_text("no");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(copy.answered());
  // The winner is either reject_text's "\"no\"" or an odd i from 1 to 7, which serializes to a
  // single character.
  EXPECT_TRUE(first == "\"no\"" || first.size() == 1) << first;
  // Default-constructed, with no callback, so it answers nothing and never reports answered.
  Responder unset;
  unset.resolve(json(1));  // a responder without a channel ignores answers
  EXPECT_FALSE(unset.answered());
}

// A free function, to show command_row accepts a plain function pointer as well as a lambda.
std::expected<void, std::string> clear_session(std::string_view account) {
  if (account == "bad") return std::unexpected(std::string("no such account"));
  return {};
}

TEST(CommandTable, RowsFromPlainFunctions) {
  const std::vector<CommandRow> table{command_row("clear_assistant_session", &clear_session)};
  EXPECT_EQ(check_command_table(table), std::nullopt);
  Events events;
  Call good("clear_assistant_session", json{{"account", "a"}});
  EXPECT_TRUE(dispatch_call(table, good.call, events));
  EXPECT_EQ(good.wait(), (Answered{true, "null"}));
  Call bad("clear_assistant_session", json{{"account", "bad"}});
  EXPECT_TRUE(dispatch_call(table, bad.call, events));
  EXPECT_EQ(bad.wait(), (Answered{false, R"("no such account")"}));
}

// The real command_table and the fake table both pass. Below are the three refusals: an unknown
// name, parameters that differ from the command's, and a duplicate row.
TEST(CommandTable, ChecksRowsAgainstTheirCommands) {
  EXPECT_EQ(check_command_table(command_table()), std::nullopt);
  Fakes fakes;
  EXPECT_EQ(check_command_table(fakes.table()), std::nullopt);

  std::vector<CommandRow> unknown{command_row("no_such_command", [] { return CodexInstallation{}; })};
  EXPECT_EQ(check_command_table(unknown), "row no_such_command names no command");
  std::vector<CommandRow> wrong{command_row("load_assistant_session", [](const CodexConfigInput&) { return CodexInstallation{}; })};
  EXPECT_EQ(check_command_table(wrong), "row load_assistant_session takes other arguments than its command");
  std::vector<CommandRow> twice{command_row("launch_codex", [] { return CodexInstallation{}; }),
                                command_row("launch_codex", [] { return CodexInstallation{}; })};
  EXPECT_EQ(check_command_table(twice), "row launch_codex appears twice");
}

}  // namespace
}  // namespace pelmo::ipc
