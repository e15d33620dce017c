// A call from the page as the dispatcher sees it, independent of any shell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmo::ipc {

// Answers one page call exactly once: the first resolve or reject wins, later ones are ignored,
// whichever thread they come from. Copies share the one answer. The callback receives (ok, JSON
// text of the value) on the thread that answers; the shell hands it to its main thread.
class Responder {
 public:
  using Callback = std::function<void(bool ok, std::string json_text)>;

  Responder() = default;
  explicit Responder(Callback callback);

  void resolve_json_text(std::string json_text);
  void reject_json_text(std::string json_text);
  void resolve(const nlohmann::json& value);
  void resolve(const nlohmann::ordered_json& value);
  void reject(const nlohmann::json& value);
  // Rejects with a JSON text value: the program's own error texts reach the page this way.
  void reject_text(std::string_view message);

  // True once an answer was given (by this responder or a copy); false for a default one.
  bool answered() const;

 private:
  void answer(bool ok, std::string json_text);

  struct State;
  std::shared_ptr<State> state_;
};

struct PageCall {
  // The arguments: a JSON value (the page sends an object), or raw bytes.
  using Arguments = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

  std::string command;
  Arguments args = nlohmann::json::object();
  Responder responder;
};

// Sends one event to every web view of the application. A failed send is ignored by the sink:
// it never stops the work that emits. May be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit_to_all(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace pelmo::ipc
