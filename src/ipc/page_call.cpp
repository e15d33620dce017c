/*
 * Every Responder and its copies share one State: the first answer call flips the atomic flag,
 * moves the callback out and calls it with the ok flag and JSON text, while later calls and
 * default-built responders, which hold no State, do nothing.
 */
#include "ipc/page_call.hpp"

#include <atomic>

#include "support/json.hpp"

namespace pelmo::ipc {

struct Responder::State {
  std::atomic<bool> answered{false};
  Callback callback;
};

Responder::Responder(Callback callback) : state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
}

// The callback is moved into a local, so whatever it captured is released once it has run, even
// while copies keep the State alive.
void Responder::answer(bool ok, std::string json_text) {
  if (!state_ || state_->answered.exchange(true)) return;
  // Only the one winner of the exchange gets here, so taking the callback needs no lock.
  auto callback = std::move(state_->callback);
  if (callback) callback(ok, std::move(json_text));
}

void Responder::resolve_json_text(std::string json_text) { answer(true, std::move(json_text)); }
void Responder::reject_json_text(std::string json_text) { answer(false, std::move(json_text)); }
void Responder::resolve(const nlohmann::json& value) { answer(true, json::write_compact(value)); }
void Responder::resolve(const nlohmann::ordered_json& value) { answer(true, json::write_compact(value)); }
void Responder::reject(const nlohmann::json& value) { answer(false, json::write_compact(value)); }
void Responder::reject_text(std::string_view message) { answer(false, json::write_text(message)); }

bool Responder::answered() const { return state_ && state_->answered.load(); }

}  // namespace pelmo::ipc
