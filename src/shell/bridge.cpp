#include "shell/bridge.hpp"

#include <exception>

#include "support/json.hpp"


namespace pelmo::shell {

namespace {

constexpr std::string_view channel_prefix = "__PELMO_CHANNEL__:";

// Installed at document start in the top frame. The page tests for `window.__PELMO__` to know
// that it runs inside the native shell.
constexpr std::string_view bridge_script = R"js((() => {
  if (window.__PELMO__) return;
  const post = (message) => window.webkit.messageHandlers.pelmo.postMessage(JSON.stringify(message));
  const callbacks = new Map();
  const pending = new Map();
  let nextId = 1;
  const transformCallback = (callback, once = false) => {
    const id = nextId++;
    callbacks.set(id, { callback, once });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    const message = { id, cmd: String(command) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message.bytes = Array.from(view);
    } else {
      message.args = args === undefined ? {} : args;
    }
    try { post(message); } catch (error) { pending.delete(id); reject(String(error)); }
  });
  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = transformCallback((message) => this.onmessage(message));
    }
    toJSON() { return `__PELMO_CHANNEL__:${this.id}`; }
  }
  const event = {
    async listen(name, handler) {
      const handlerId = transformCallback(handler);
      const eventId = await invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler: handlerId });
      return async () => {
        unregisterCallback(handlerId);
        await invoke('plugin:event|unlisten', { event: name, eventId });
      };
    },
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
    emitTo: (target, name, payload) => invoke('plugin:event|emit_to', { target, event: name, payload }),
  };
  const answer = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  };
  const callback = (id, value) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.callback(value);
  };
  Object.defineProperty(window, '__PELMO__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, Channel, event, __answer: answer, __callback: callback }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)js";

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> event_name_argument(PluginCall& plugin) {
  const nlohmann::json* name = argument(plugin.call, "event");
  if (name == nullptr || !name->is_string() || !valid_event_name(name->get_ref<const std::string&>())) {
    plugin.call.responder.reject_text(
        "invalid args `event` for command `" + plugin.call.command +
        "`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return std::nullopt;
  }
  return name->get<std::string>();
}

std::string payload_text(const ipc::PageCall& call) {
  const nlohmann::json* payload = argument(call, "payload");
  return payload == nullptr ? "null" : json::write_compact(*payload);
}

}  // namespace

std::string_view page_bridge_script() { return bridge_script; }

const nlohmann::json* argument(const ipc::PageCall& call, std::string_view key) {
  const auto* args = std::get_if<nlohmann::json>(&call.args);
  if (args == nullptr || !args->is_object()) return nullptr;
  auto found = args->find(key);
  return found == args->end() ? nullptr : &*found;
}

Channel::Channel(Host& host, std::string webview_label, std::uint64_t id)
    : host_(&host), webview_label_(std::move(webview_label)), id_(id) {}

void Channel::send(const nlohmann::json& message) const {
  std::string script = "window.__PELMO__.__callback(" + std::to_string(id_) + "," + json::write_compact(message) + ")";
  host_->post_to_main([host = host_, label = webview_label_, script = std::move(script)]() mutable {
    host->evaluate_script(label, std::move(script));
  });
}

Bridge::Bridge(Host& host, Dispatcher dispatcher) : host_(host), dispatcher_(std::move(dispatcher)) {
  add_event_commands();
}

void Bridge::add_plugin_command(std::string name, PluginCommand body) { plugins_[std::move(name)] = std::move(body); }

std::optional<Channel> Bridge::channel_argument(const nlohmann::json& value, const std::string& webview_label) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(channel_prefix)) return std::nullopt;
  text.remove_prefix(channel_prefix.size());
  std::uint64_t id = 0;
  if (text.empty() || text.size() > 15) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return Channel(host_, webview_label, id);
}

void Bridge::handle_page_message(std::string_view webview_label, bool local, std::string_view message_text) {
  nlohmann::json message = nlohmann::json::parse(message_text, nullptr, false);
  if (!message.is_object()) return;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return;  // nothing to answer to

  std::string label(webview_label);
  std::uint64_t call_id = id->get<std::uint64_t>();
  ipc::PageCall call;
  call.responder = ipc::Responder([host = &host_, label, call_id](bool ok, std::string json_text) {
    std::string script = "window.__PELMO__.__answer(" + std::to_string(call_id) + "," + (ok ? "true" : "false") +
                         "," + json_text + ")";
    host->post_to_main([host, label, script = std::move(script)]() mutable {
      host->evaluate_script(label, std::move(script));
    });
  });

  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    call.responder.reject_text("the page call names no command");
    return;
  }
  call.command = command->get<std::string>();
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    std::vector<std::uint8_t> raw;
    if (bytes->is_array()) {
      for (const auto& byte : *bytes) {
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
          call.responder.reject_text("the page call carries bytes that are not bytes");
          return;
        }
        raw.push_back(byte.get<std::uint8_t>());
      }
    }
    call.args = std::move(raw);
  } else if (auto args = message.find("args"); args != message.end()) {
    call.args = std::move(*args);
  }
  route(std::move(label), local, std::move(call));
}

void Bridge::route(std::string webview_label, bool local, ipc::PageCall call) {
  try {
    if (call.command.starts_with("plugin:")) {
      if (auto admitted = authorize_plugin_command(call.command, {webview_label, local}); !admitted) {
        call.responder.reject_text(admitted.error());
        return;
      }
      auto plugin = plugins_.find(call.command);
      if (plugin == plugins_.end()) {
        call.responder.reject_text("the shell has no plugin for the command " + call.command);
        return;
      }
      PluginCall plugin_call{std::move(call), std::move(webview_label)};
      plugin->second(plugin_call);
      return;
    }
    if (!dispatcher_(call, *this) && !call.responder.answered()) {
      call.responder.reject_text("Command " + call.command + " not found");
    }
  } catch (const std::exception& error) {
    call.responder.reject_text(error.what());
  }
}

void Bridge::emit_to_all(std::string_view event, std::string_view payload_json) {
  host_.post_to_main([this, event = std::string(event), payload = std::string(payload_json)] {
    deliver_event(event, payload, nullptr);
  });
}

void Bridge::deliver_event(std::string_view event, std::string_view payload_json, const std::string* only_label) {
  for (const auto& [event_id, listener] : listeners_) {
    if (listener.event != event) continue;
    if (only_label != nullptr && listener.webview_label != *only_label) continue;
    std::string script = "window.__PELMO__.__callback(" + std::to_string(listener.handler) + ",{\"event\":" +
                         json::write_compact(nlohmann::json(std::string(event))) + ",\"id\":" +
                         std::to_string(event_id) + ",\"payload\":" + std::string(payload_json) + "})";
    host_.evaluate_script(listener.webview_label, std::move(script));
  }
}

void Bridge::add_event_commands() {
  add_plugin_command("plugin:event|listen", [this](PluginCall& plugin) {
    auto event = event_name_argument(plugin);
    if (!event) return;
    const nlohmann::json* handler = argument(plugin.call, "handler");
    if (handler == nullptr || !handler->is_number_unsigned()) {
      plugin.call.responder.reject_text("invalid args `handler` for command `listen`: expected a callback id");
      return;
    }
    std::uint64_t event_id = next_event_id_++;
    listeners_[event_id] = Listener{*event, plugin.webview_label, handler->get<std::uint64_t>()};
    plugin.call.responder.resolve(nlohmann::json(event_id));
  });
  add_plugin_command("plugin:event|unlisten", [this](PluginCall& plugin) {
    auto event = event_name_argument(plugin);
    if (!event) return;
    const nlohmann::json* event_id = argument(plugin.call, "eventId");
    if (event_id == nullptr || !event_id->is_number_unsigned()) {
      plugin.call.responder.reject_text("invalid args `eventId` for command `unlisten`: expected an event id");
      return;
    }
    auto found = listeners_.find(event_id->get<std::uint64_t>());
    if (found != listeners_.end() && found->second.event == *event) listeners_.erase(found);
    plugin.call.responder.resolve(nlohmann::json(nullptr));
  });
  add_plugin_command("plugin:event|emit", [this](PluginCall& plugin) {
    auto event = event_name_argument(plugin);
    if (!event) return;
    deliver_event(*event, payload_text(plugin.call), nullptr);
    plugin.call.responder.resolve(nlohmann::json(nullptr));
  });
  add_plugin_command("plugin:event|emit_to", [this](PluginCall& plugin) {
    auto event = event_name_argument(plugin);
    if (!event) return;
    const nlohmann::json* target = argument(plugin.call, "target");
    std::string label;
    if (target != nullptr && target->is_string()) label = target->get<std::string>();
    if (target != nullptr && target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    }
    if (target != nullptr && target->is_object() && target->value("kind", "") == "Any") {
      deliver_event(*event, payload_text(plugin.call), nullptr);
    } else {
      deliver_event(*event, payload_text(plugin.call), &label);
    }
    plugin.call.responder.resolve(nlohmann::json(nullptr));
  });
}

}  // namespace pelmo::shell
