/*
 * Connects page scripts to native commands. The page's script turns calls into document events;
 * the bridge's script, in its own world, tags each with a random document id and posts it to the
 * native side. handle_page_message checks that envelope and builds a PageCall whose responder
 * posts a reply script back to the main thread. route then rejects pages the shell did not serve,
 * passes "plugin:" commands through authorization to plugins_, and sends every other command to
 * dispatcher_. The event commands keep listeners_ by event id, drop them when a web view's
 * document changes, and deliver events as callback replies.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <exception>

#include "support/json.hpp"


namespace pelmo::shell {

namespace {

// A Channel argument reaches us as the text its toJSON gives, this prefix followed by the page's
// callback id in decimal.
constexpr std::string_view channel_prefix = "__PELMO_CHANNEL__:";

// The page's half, in the page's own script world. The page tests for `window.__PELMO__` to know
// that it runs inside the native shell. Calls and replies travel as events on the document, which
// only the top document's own scripts and the bridge's world can dispatch or hear: a frame of
// another origin cannot reach this document.
constexpr std::string_view page_script = R"js((() => {
  if (window.__PELMO__) return;
  const post = (message) => {
    document.dispatchEvent(new CustomEvent('pelmo-bridge:call', { detail: JSON.stringify(message) }));
  };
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
  document.addEventListener('pelmo-bridge:reply', (e) => {
    if (typeof e.detail !== 'string') return;
    const reply = JSON.parse(e.detail);
    if ('answer' in reply) answer(reply.answer, reply.ok, reply.value);
    else callback(reply.callback, reply.value);
  });
  Object.defineProperty(window, '__PELMO__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, Channel, event }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)js";

// The bridge's half, in its own script world: it names its document with a random id, posts the
// page's calls to the native side with that id, and passes on only replies addressed to it.
constexpr std::string_view world_script = R"js((() => {
  const handler = window.webkit.messageHandlers.pelmo;
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  const documentId = Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('');
  document.addEventListener('pelmo-bridge:call', (e) => {
    if (typeof e.detail !== 'string') return;
    handler.postMessage(JSON.stringify({ document: documentId, call: e.detail }));
  });
  const deliver = (target, reply) => {
    if (target !== documentId) return;
    document.dispatchEvent(new CustomEvent('pelmo-bridge:reply', { detail: JSON.stringify(reply) }));
  };
  Object.defineProperty(window, '__PELMO_BRIDGE__', {
    value: Object.freeze({ deliver }), writable: false, configurable: false, enumerable: false,
  });
})();
)js";

// A script for the bridge's world that hands one reply to the document it is addressed to; in
// any other document it does nothing.
std::string delivery_script(const PageDocument& document, std::string_view reply_json) {
  // Example: the result is window.__PELMO_BRIDGE__&&window.__PELMO_BRIDGE__.deliver("<id>",{...}).
  // The id is written as a JSON string literal, and the && guard makes the script do nothing where
  // the bridge's world never ran.
  std::string script = "window.__PELMO_BRIDGE__&&window.__PELMO_BRIDGE__.deliver(";
  script += json::write_compact(nlohmann::json(document.id));
  script += ',';
  script += reply_json;
  script += ')';
  return script;
}

std::string callback_reply(std::uint64_t callback, std::string_view value_json) {
  // Example: callback 3 with value {} gives {"callback":3,"value":{}}; having no "answer" key, the
  // page's script hands it to the callback registered under id 3.
  return "{\"callback\":" + std::to_string(callback) + ",\"value\":" + std::string(value_json) + "}";
}

// The bridge's script names each document with 32 hexadecimal digits.
bool valid_document_id(std::string_view id) {
  // Only lowercase digits are accepted, as the bridge's script writes each random byte with
  // toString(16) padded to two digits.
  return id.size() == 32 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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
  // On a bad name the call is rejected here, so callers only need to return when no value comes
  // back.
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
  // A missing payload is sent as the JSON literal null.
  return payload == nullptr ? "null" : json::write_compact(*payload);
}

}  // namespace

std::string_view page_world_script() { return page_script; }
std::string_view bridge_world_script() { return world_script; }

const nlohmann::json* argument(const ipc::PageCall& call, std::string_view key) {
  const auto* args = std::get_if<nlohmann::json>(&call.args);
  if (args == nullptr || !args->is_object()) return nullptr;
  auto found = args->find(key);
  return found == args->end() ? nullptr : &*found;
}

Channel::Channel(Host& host, PageDocument document, std::uint64_t id)
    : host_(&host), document_(std::move(document)), id_(id) {}

void Channel::send(const nlohmann::json& message) const {
  std::string script = delivery_script(document_, callback_reply(id_, json::write_compact(message)));
  // Only the host pointer, label and finished script are captured, so the Channel need not outlive
  // the posted task.
  host_->post_to_main([host = host_, label = document_.webview_label, script = std::move(script)]() mutable {
    host->evaluate_script(label, std::move(script));
  });
}

Bridge::Bridge(Host& host, Dispatcher dispatcher) : host_(host), dispatcher_(std::move(dispatcher)) {
  // The four event commands are in plugins_ from the start; a later add_plugin_command with the
  // same name replaces one.
  add_event_commands();
}

void Bridge::add_plugin_command(std::string name, PluginCommand body) { plugins_[std::move(name)] = std::move(body); }

std::optional<Channel> Bridge::channel_argument(const nlohmann::json& value, const PageDocument& caller) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(channel_prefix)) return std::nullopt;
  text.remove_prefix(channel_prefix.size());
  std::uint64_t id = 0;
  // At most 15 decimal digits, so the id stays below 10^15 and cannot overflow a 64-bit value
  // while it is built; an empty id is refused.
  if (text.empty() || text.size() > 15) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return Channel(host_, caller, id);
}

void Bridge::handle_page_message(std::string_view webview_label, bool local, std::string_view message_text) {
  // Parsing without exceptions gives a discarded value on bad JSON, which fails the object test
  // and drops the message.
  nlohmann::json envelope = nlohmann::json::parse(message_text, nullptr, false);
  if (!envelope.is_object()) return;
  auto document = envelope.find("document");
  auto call_text = envelope.find("call");
  if (document == envelope.end() || !document->is_string() || !valid_document_id(document->get_ref<const std::string&>()) ||
      call_text == envelope.end() || !call_text->is_string()) {
    return;  // not from the bridge's script: no one to answer
  }
  nlohmann::json message = nlohmann::json::parse(call_text->get_ref<const std::string&>(), nullptr, false);
  if (!message.is_object()) return;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return;  // nothing to answer to

  // Each accepted message names the document now shown in its web view, so earlier documents'
  // listeners are dropped before the call runs.
  PageDocument caller{std::string(webview_label), document->get<std::string>()};
  forget_earlier_documents(caller);
  std::uint64_t call_id = id->get<std::uint64_t>();
  ipc::PageCall call;
  // The responder copies the caller and captures the host pointer, so it can answer later from any
  // thread. Example: call id 7 answered ok with 42 becomes {"answer":7,"ok":true,"value":42},
  // which settles pending promise 7 in the page.
  call.responder = ipc::Responder([host = &host_, caller, call_id](bool ok, std::string json_text) {
    std::string reply = "{\"answer\":" + std::to_string(call_id) + ",\"ok\":" + (ok ? "true" : "false") +
                        ",\"value\":" + json_text + "}";
    host->post_to_main([host, label = caller.webview_label, script = delivery_script(caller, reply)]() mutable {
      host->evaluate_script(label, std::move(script));
    });
  });

  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    call.responder.reject_text("the page call names no command");
    return;
  }
  call.command = command->get<std::string>();
  // Bytes win over args. Each element must be an unsigned number up to 255; a "bytes" key that is
  // not an array leaves the call with no bytes at all.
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
  route(std::move(caller), local, std::move(call));
}

// Only the document a web view shows now can post; listeners of the documents before it go.
void Bridge::forget_earlier_documents(const PageDocument& current) {
  // The first message from a label records its document. A new document id for a known label
  // replaces the record and erases that label's listeners with other ids, so events stop going to
  // pages that are gone.
  auto [known, inserted] = current_documents_.try_emplace(current.webview_label, current.id);
  if (!inserted && known->second == current.id) return;
  known->second = current.id;
  std::erase_if(listeners_, [&](const auto& entry) {
    const PageDocument& owner = entry.second.document;
    return owner.webview_label == current.webview_label && owner.id != current.id;
  });
}

void Bridge::route(PageDocument caller, bool local, ipc::PageCall call) {
  try {
    // No command at all, the program's own included, for a page the shell did not serve.
    if (!local) {
      call.responder.reject_text("Command " + call.command + " not allowed by ACL");
      return;
    }
    if (call.command.starts_with("plugin:")) {
      if (auto admitted = authorize_plugin_command(call.command, {caller.webview_label, local}); !admitted) {
        call.responder.reject_text(admitted.error());
        return;
      }
      auto plugin = plugins_.find(call.command);
      if (plugin == plugins_.end()) {
        call.responder.reject_text("the shell has no plugin for the command " + call.command);
        return;
      }
      PluginCall plugin_call{std::move(call), std::move(caller)};
      plugin->second(plugin_call);
      return;
    }
    // The dispatcher may have answered even when it returns false, so "not found" is sent only to
    // an unanswered call.
    if (!dispatcher_(call, *this) && !call.responder.answered()) {
      call.responder.reject_text("Command " + call.command + " not found");
    }
  } catch (const std::exception& error) {
    // Any exception thrown while routing becomes a rejection carrying its message.
    call.responder.reject_text(error.what());
  }
}

void Bridge::emit_to_all(std::string_view event, std::string_view payload_json) {
  // The strings are copied because the caller's views may not outlive the posted task; the Bridge
  // itself must.
  host_.post_to_main([this, event = std::string(event), payload = std::string(payload_json)] {
    deliver_event(event, payload, nullptr);
  });
}

void Bridge::deliver_event(std::string_view event, std::string_view payload_json, const std::string* only_label) {
  // Each matching listener gets its own script carrying its event id, addressed to the document
  // that registered it, so a page keeps only events for its own handlers.
  for (const auto& [event_id, listener] : listeners_) {
    if (listener.event != event) continue;
    if (only_label != nullptr && listener.document.webview_label != *only_label) continue;
    std::string value = "{\"event\":" + json::write_compact(nlohmann::json(std::string(event))) +
                        ",\"id\":" + std::to_string(event_id) + ",\"payload\":" + std::string(payload_json) + "}";
    host_.evaluate_script(listener.document.webview_label,
                          delivery_script(listener.document, callback_reply(listener.handler, value)));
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
    // Event ids come from a counter, so each listener gets a fresh one; the page keeps it to pass
    // back to unlisten.
    std::uint64_t event_id = next_event_id_++;
    listeners_[event_id] = Listener{*event, plugin.caller, handler->get<std::uint64_t>()};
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
    // Only a listener registered under the same event name is removed; the call resolves with null
    // either way.
    if (found != listeners_.end() && found->second.event == *event) listeners_.erase(found);
    plugin.call.responder.resolve(nlohmann::json(nullptr));
  });
  add_plugin_command("plugin:event|emit", [this](PluginCall& plugin) {
    auto event = event_name_argument(plugin);
    if (!event) return;
    // Sent to every web view's listeners for this event name.
    deliver_event(*event, payload_text(plugin.call), nullptr);
    plugin.call.responder.resolve(nlohmann::json(nullptr));
  });
  add_plugin_command("plugin:event|emit_to", [this](PluginCall& plugin) {
    auto event = event_name_argument(plugin);
    if (!event) return;
    const nlohmann::json* target = argument(plugin.call, "target");
    std::string label;
    // The target may be a label string or an object with a "label" string; an object with kind
    // "Any" reaches every web view, and otherwise only listeners whose web view label equals label
    // receive the event.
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
