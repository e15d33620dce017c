#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "shell/bridge.hpp"
#include "shell/plugins.hpp"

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

// Stands in for the program's dispatcher: knows one synchronous and one asynchronous command.
bool fake_dispatch(ipc::PageCall& call, ipc::EventSink& sink) {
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

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : bridge(host, &fake_dispatch) {
    add_process_plugin(bridge);
    add_path_plugin(bridge);
  }

  std::vector<std::string> call(std::string_view message, bool local = true) {
    bridge.handle_page_message("main", local, message);
    return host.drain();
  }

  FakeHost host;
  Bridge bridge;
};

TEST_F(BridgeTest, AnswersEveryKindOfCallExactlyOnce) {
  struct Case {
    const char* message;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"no_such_command","args":{}})",
       R"(main> window.__PELMO__.__answer(1,false,"Command no_such_command not found"))"},
      {R"({"id":2,"cmd":"load_assistant_session","args":{}})",
       R"(main> window.__PELMO__.__answer(2,false,"account is required"))"},
      {R"({"id":3,"cmd":"plugin:window|set_title","args":{"title":"x"}})",
       R"(main> window.__PELMO__.__answer(3,false,"Command plugin:window|set_title not allowed by ACL"))"},
      {R"({"id":4,"cmd":"plugin:tray|new","args":{}})",
       R"(main> window.__PELMO__.__answer(4,false,"the shell has no plugin for the command plugin:tray|new"))"},
      {R"({"id":5,"cmd":"plugin:path|join","args":{"paths":["a","b/../c"]}})",
       R"(main> window.__PELMO__.__answer(5,true,"a/c"))"},
      {R"({"id":6,"cmd":"plugin:path|basename","bytes":[1,2]})",
       R"(main> window.__PELMO__.__answer(6,false,"invalid args `path` for command `basename`: expected a string"))"},
      {R"({"id":7})", R"(main> window.__PELMO__.__answer(7,false,"the page call names no command"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.message), std::vector<std::string>{c.answer}) << c.message;
  }
}

TEST_F(BridgeTest, IgnoresMessagesWithoutAnId) {
  EXPECT_TRUE(call("not json").empty());
  EXPECT_TRUE(call(R"({"cmd":"no_such_command"})").empty());
}

TEST_F(BridgeTest, RemotePagesAreGrantedNoPluginCommand) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})", false),
            std::vector<std::string>{
                R"(main> window.__PELMO__.__answer(1,false,"Command plugin:process|exit not allowed by ACL"))"});
  EXPECT_TRUE(host.exit_codes.empty());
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
            std::vector<std::string>{"main> window.__PELMO__.__answer(1,true,1)"});
  call(R"({"id":2,"cmd":"plugin:event|listen","args":{"event":"other","handler":41}})");

  // A native emit from another thread reaches the listener after an asynchronous command's progress.
  auto scripts = call(R"({"id":3,"cmd":"download_and_open_installer","args":{"input":{}}})");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0],
            R"(main> window.__PELMO__.__callback(40,{"event":"pelmo://installer-download-progress","id":1,"payload":{"phase":"downloading"}}))");
  EXPECT_EQ(scripts[1], R"(main> window.__PELMO__.__answer(3,true,{"path":"/tmp/x","sha256":"00"}))");

  EXPECT_EQ(call(R"({"id":4,"cmd":"plugin:event|emit","args":{"event":"other","payload":[1]}})"),
            (std::vector<std::string>{R"(main> window.__PELMO__.__callback(41,{"event":"other","id":2,"payload":[1]}))",
                                      "main> window.__PELMO__.__answer(4,true,null)"}));
  EXPECT_EQ(call(R"({"id":5,"cmd":"plugin:event|emit_to","args":{"target":"elsewhere","event":"other"}})"),
            std::vector<std::string>{"main> window.__PELMO__.__answer(5,true,null)"});

  call(R"({"id":6,"cmd":"plugin:event|unlisten","args":{"event":"pelmo://installer-download-progress","eventId":1}})");
  bridge.emit_to_all("pelmo://installer-download-progress", "{}");
  EXPECT_TRUE(host.drain().empty());
}

TEST_F(BridgeTest, RefusesBadEventNames) {
  auto scripts = call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"a b","handler":1}})");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("__answer(1,false,\"invalid args `event`"), std::string::npos) << scripts[0];
}

TEST_F(BridgeTest, ChannelsDeliverMessagesInOrder) {
  EXPECT_FALSE(bridge.channel_argument("12", "main").has_value());
  EXPECT_FALSE(bridge.channel_argument("__PELMO_CHANNEL__:x", "main").has_value());
  auto channel = bridge.channel_argument("__PELMO_CHANNEL__:12", "main");
  ASSERT_TRUE(channel.has_value());
  std::thread([&] {
    channel->send({{"event", "Started"}, {"data", {{"contentLength", 10}}}});
    channel->send({{"event", "Finished"}});
  }).join();
  EXPECT_EQ(host.drain(), (std::vector<std::string>{
                              R"(main> window.__PELMO__.__callback(12,{"data":{"contentLength":10},"event":"Started"}))",
                              R"(main> window.__PELMO__.__callback(12,{"event":"Finished"}))"}));
}

}  // namespace
}  // namespace pelmo::shell
