// The page bridge: routes page calls to the shell's plugins or the program's dispatcher, answers
// each call exactly once on the main thread, and carries events and channels to the page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <optional>

#include <nlohmann/json.hpp>

#include "ipc/page_call.hpp"
#include "shell/permissions.hpp"

namespace pelmo::shell {

// What the bridge needs of the windowing backend.
class Host {
 public:
  virtual ~Host() = default;
  // Runs the task on the main thread, in the order posted; may be called from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Runs a script in the page of one web view (main thread only); an unknown label is ignored.
  virtual void evaluate_script(std::string_view webview_label, std::string script) = 0;
  virtual std::vector<std::string> webview_labels() const = 0;
  // Ends the event loop; the process then exits with `code` (main thread).
  virtual void exit(int code) = 0;
  // Starts the running executable anew, then ends this process with 0 (main thread).
  virtual void restart() = 0;
};

// One document shown in a web view. The id is made by the bridge's script for each document it
// is injected into, so an answer or event addressed to it never reaches a later document.
struct PageDocument {
  std::string webview_label;
  std::string id;
};

// A channel the page passed in its arguments: messages reach the page's callback in order.
class Channel {
 public:
  Channel(Host& host, PageDocument document, std::uint64_t id);
  void send(const nlohmann::json& message) const;  // any thread
  std::uint64_t id() const { return id_; }

 private:
  Host* host_;
  PageDocument document_;
  std::uint64_t id_;
};

struct PluginCall {
  ipc::PageCall call;
  PageDocument caller;
};

// The bridge is two scripts injected at document start into the top frame of the shell's own
// pages only. The page's script installs `window.__PELMO__`; it hands calls to the bridge's
// script, which runs in a script world of its own that no page script and no other frame can
// reach, and which alone holds the native message handler. Scripts from the native side run in
// that world too.
inline constexpr std::string_view bridge_script_world = "pelmo-bridge";
inline constexpr std::string_view bridge_message_handler = "pelmo";
std::string_view page_world_script();
std::string_view bridge_world_script();

class Bridge : public ipc::EventSink {
 public:
  using PluginCommand = std::function<void(PluginCall&)>;
  using Dispatcher = std::function<bool(ipc::PageCall&, ipc::EventSink&)>;

  Bridge(Host& host, Dispatcher dispatcher);

  // Registers the body of an admitted plugin command ("plugin:<plugin>|<command>").
  void add_plugin_command(std::string name, PluginCommand body);

  // One message posted by the bridge's script in a web view (main thread). `local` tells whether
  // the web view shows one of the shell's own pages; anything else is granted no command.
  void handle_page_message(std::string_view webview_label, bool local, std::string_view message_text);

  // Sends an event to every listener in every web view; any thread.
  void emit_to_all(std::string_view event, std::string_view payload_json) override;

  // The channel a page argument names ("__PELMO_CHANNEL__:<id>"), if it names one.
  std::optional<Channel> channel_argument(const nlohmann::json& value, const PageDocument& caller);

  Host& host() { return host_; }

 private:
  struct Listener {
    std::string event;
    PageDocument document;
    std::uint64_t handler;
  };

  void route(PageDocument caller, bool local, ipc::PageCall call);
  void forget_earlier_documents(const PageDocument& current);
  void add_event_commands();
  void deliver_event(std::string_view event, std::string_view payload_json, const std::string* only_label);

  Host& host_;
  Dispatcher dispatcher_;
  std::map<std::string, PluginCommand, std::less<>> plugins_;
  std::map<std::uint64_t, Listener> listeners_;                     // main thread only
  std::map<std::string, std::string, std::less<>> current_documents_;  // label -> id; main thread only
  std::uint64_t next_event_id_ = 1;
};

// Reads a required key of a plugin call's arguments.
const nlohmann::json* argument(const ipc::PageCall& call, std::string_view key);

}  // namespace pelmo::shell
