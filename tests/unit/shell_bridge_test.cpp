#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/bridge.hpp"
#include "shell/plugins.hpp"
#include "support/json.hpp"

namespace pelmo::shell {
namespace {

class FakeHost : public Host {
 public:
  void post_to_main(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
  }
  void evaluate_script(std::string_view label, std::string script) override {
    scripts.push_back(std::string(label) + "> " + script);
  }
  std::vector<std::string> webview_labels() const override { return {"main"}; }
  void exit(int code) override { exit_codes.push_back(code); }
  void restart() override { ++restarts; }

  // Runs what was posted, as the main loop would.
  std::vector<std::string> drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) break;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
    return std::exchange(scripts, {});
  }

  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  std::vector<std::string> scripts;
  std::vector<int> exit_codes;
  int restarts = 0;
};

std::vector<std::string> dispatched;  // the program commands the fake dispatcher saw

// Stands in for the program's dispatcher: knows one synchronous and one asynchronous command.
bool fake_dispatch(ipc::PageCall& call, ipc::EventSink& sink) {
  dispatched.push_back(call.command);
  if (call.command == "load_assistant_session") {
    call.responder.reject_text("account is required");
    return true;
  }
  if (call.command == "download_and_open_installer") {
    std::thread([responder = call.responder, &sink]() mutable {
      sink.emit_to_all("pelmo://installer-download-progress", R"({"phase":"downloading"})");
      responder.resolve_json_text(R"({"path":"/tmp/x","sha256":"00"})");
    }).join();
    return true;
  }
  return false;
}

constexpr std::string_view first_document = "0123456789abcdef0123456789abcdef";
constexpr std::string_view second_document = "fedcba9876543210fedcba9876543210";

// What the bridge's script posts for one call of the page.
std::string envelope(std::string_view call, std::string_view document = first_document) {
  return R"({"document":")" + std::string(document) + R"(","call":)" + json::write_compact(nlohmann::json(call)) + "}";
}

// The script that hands one reply to one document of the web view "main".
std::string delivery(std::string_view reply, std::string_view document = first_document) {
  return "main> window.__PELMO_BRIDGE__&&window.__PELMO_BRIDGE__.deliver(\"" + std::string(document) + "\"," +
         std::string(reply) + ")";
}
std::string answer(int id, bool ok, std::string_view value, std::string_view document = first_document) {
  return delivery(R"({"answer":)" + std::to_string(id) + R"(,"ok":)" + (ok ? "true" : "false") + R"(,"value":)" +
                      std::string(value) + "}",
                  document);
}
std::string callback(int id, std::string_view value, std::string_view document = first_document) {
  return delivery(R"({"callback":)" + std::to_string(id) + R"(,"value":)" + std::string(value) + "}", document);
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : bridge(host, &fake_dispatch) {
    dispatched.clear();
    add_process_plugin(bridge);
    add_path_plugin(bridge);
  }

  std::vector<std::string> call(std::string_view message, bool local = true,
                                std::string_view document = first_document) {
    bridge.handle_page_message("main", local, envelope(message, document));
    return host.drain();
  }

  FakeHost host;
  Bridge bridge;
};

TEST_F(BridgeTest, AnswersEveryKindOfCallExactlyOnce) {
  struct Case {
    const char* message;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"no_such_command","args":{}})",
       answer(1, false, R"("Command no_such_command not found")")},
      {R"({"id":2,"cmd":"load_assistant_session","args":{}})",
       answer(2, false, R"("account is required")")},
      {R"({"id":3,"cmd":"plugin:window|set_title","args":{"title":"x"}})",
       answer(3, false, R"("Command plugin:window|set_title not allowed by ACL")")},
      {R"({"id":4,"cmd":"plugin:tray|new","args":{}})",
       answer(4, false, R"("the shell has no plugin for the command plugin:tray|new")")},
      {R"({"id":5,"cmd":"plugin:path|join","args":{"paths":["a","b/../c"]}})",
       answer(5, true, R"("a/c")")},
      {R"({"id":6,"cmd":"plugin:path|basename","bytes":[1,2]})",
       answer(6, false, R"("invalid args `path` for command `basename`: expected a string")")},
      {R"({"id":7})", answer(7, false, R"("the page call names no command")")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.message), std::vector<std::string>{c.answer}) << c.message;
  }
}

TEST_F(BridgeTest, IgnoresMessagesWithNoOneToAnswer) {
  EXPECT_TRUE(call("not json").empty());
  EXPECT_TRUE(call(R"({"cmd":"no_such_command"})").empty());
  // Not posted by the bridge's script: no envelope, or no document id of its form.
  const std::string calls[] = {
      R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})",
      R"({"call":"{\"id\":1,\"cmd\":\"plugin:process|exit\",\"args\":{\"code\":3}}"})",
      envelope(R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})", ""),
      envelope(R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})", "0123456789ABCDEF0123456789ABCDEF"),
      envelope(R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})", "\");x(\""),
      R"({"document":"0123456789abcdef0123456789abcdef","call":{"id":1,"cmd":"plugin:process|exit"}})",
  };
  for (const auto& message : calls) {
    bridge.handle_page_message("main", true, message);
    EXPECT_TRUE(host.drain().empty()) << message;
  }
  EXPECT_TRUE(host.exit_codes.empty());
}

TEST_F(BridgeTest, RemotePagesAreGrantedNoCommandAtAll) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})", "plugin:process|exit"},
      {R"({"id":2,"cmd":"load_assistant_session","args":{"account":"a"}})", "load_assistant_session"},
      {R"({"id":3,"cmd":"download_and_open_installer","args":{"input":{}}})", "download_and_open_installer"},
      {R"({"id":4,"cmd":"plugin:event|listen","args":{"event":"other","handler":1}})", "plugin:event|listen"},
  };
  int id = 1;
  for (const auto& [message, command] : cases) {
    EXPECT_EQ(call(message, false),
              std::vector<std::string>{answer(id++, false, "\"Command " + std::string(command) + " not allowed by ACL\"")});
  }
  EXPECT_TRUE(host.exit_codes.empty());
  EXPECT_TRUE(dispatched.empty());
  bridge.emit_to_all("other", "1");
  EXPECT_TRUE(host.drain().empty()) << "no listener was added";
}

TEST_F(BridgeTest, RepliesGoOnlyToTheDocumentThatCalled) {
  call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"other","handler":40}})");
  // An answer given after the web view moved on is still addressed to the caller, which is gone.
  std::optional<ipc::PageCall> pending;
  Bridge slow(host, [&pending](ipc::PageCall& call, ipc::EventSink&) {
    pending = std::move(call);
    return true;
  });
  slow.handle_page_message("main", true, envelope(R"({"id":9,"cmd":"slow","args":{}})"));
  ASSERT_TRUE(pending.has_value());
  slow.handle_page_message("main", true, envelope(R"({"id":1,"cmd":"plugin:event|emit","args":{"event":"x"}})", second_document));
  host.drain();
  pending->responder.resolve(nlohmann::json(true));
  EXPECT_EQ(host.drain(), std::vector<std::string>{answer(9, true, "true")});

  // The next document's first call ends the listeners of the one before.
  EXPECT_EQ(call(R"({"id":1,"cmd":"plugin:event|emit","args":{"event":"other","payload":2}})", true, second_document),
            std::vector<std::string>{answer(1, true, "null", second_document)});
  call(R"({"id":2,"cmd":"plugin:event|listen","args":{"event":"other","handler":7}})", true, second_document);
  bridge.emit_to_all("other", "3");
  EXPECT_EQ(host.drain(),
            std::vector<std::string>{callback(7, R"({"event":"other","id":2,"payload":3})", second_document)});
}

TEST_F(BridgeTest, ProcessExitHandsItsCodeToTheShell) {
  call(R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})");
  EXPECT_EQ(host.exit_codes, std::vector<int>{3});
  auto refused = call(R"({"id":2,"cmd":"plugin:process|exit","args":{"code":"3"}})");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("invalid args `code`"), std::string::npos);
  EXPECT_EQ(host.exit_codes, std::vector<int>{3});
  call(R"({"id":3,"cmd":"plugin:process|restart","args":{}})");
  EXPECT_EQ(host.restarts, 1);
}

TEST_F(BridgeTest, EventsReachListenersUntilTheyUnlisten) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"pelmo://installer-download-progress","target":{"kind":"Any"},"handler":40}})"),
            std::vector<std::string>{answer(1, true, R"(1)")});
  call(R"({"id":2,"cmd":"plugin:event|listen","args":{"event":"other","handler":41}})");

  // A native emit from another thread reaches the listener after an asynchronous command's progress.
  auto scripts = call(R"({"id":3,"cmd":"download_and_open_installer","args":{"input":{}}})");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0],
            callback(40, R"({"event":"pelmo://installer-download-progress","id":1,"payload":{"phase":"downloading"}})"));
  EXPECT_EQ(scripts[1], answer(3, true, R"({"path":"/tmp/x","sha256":"00"})"));

  EXPECT_EQ(call(R"({"id":4,"cmd":"plugin:event|emit","args":{"event":"other","payload":[1]}})"),
            (std::vector<std::string>{callback(41, R"({"event":"other","id":2,"payload":[1]})"),
                                      answer(4, true, R"(null)")}));
  EXPECT_EQ(call(R"({"id":5,"cmd":"plugin:event|emit_to","args":{"target":"elsewhere","event":"other"}})"),
            std::vector<std::string>{answer(5, true, R"(null)")});

  call(R"({"id":6,"cmd":"plugin:event|unlisten","args":{"event":"pelmo://installer-download-progress","eventId":1}})");
  bridge.emit_to_all("pelmo://installer-download-progress", "{}");
  EXPECT_TRUE(host.drain().empty());
}

TEST_F(BridgeTest, RefusesBadEventNames) {
  auto scripts = call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"a b","handler":1}})");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"({"answer":1,"ok":false,"value":"invalid args `event`)"), std::string::npos) << scripts[0];
}

TEST_F(BridgeTest, ChannelsDeliverMessagesInOrder) {
  const PageDocument caller{"main", std::string(first_document)};
  EXPECT_FALSE(bridge.channel_argument("12", caller).has_value());
  EXPECT_FALSE(bridge.channel_argument("__PELMO_CHANNEL__:x", caller).has_value());
  auto channel = bridge.channel_argument("__PELMO_CHANNEL__:12", caller);
  ASSERT_TRUE(channel.has_value());
  std::thread([&] {
    channel->send({{"event", "Started"}, {"data", {{"contentLength", 10}}}});
    channel->send({{"event", "Finished"}});
  }).join();
  EXPECT_EQ(host.drain(), (std::vector<std::string>{
                              callback(12, R"({"data":{"contentLength":10},"event":"Started"})"),
                              callback(12, R"({"event":"Finished"})")}));
}

}  // namespace
}  // namespace pelmo::shell
