#include "ipc/page_call.hpp"

#include <atomic>


namespace pelmo::ipc {

struct Responder::State {
  Callback callback;
  std::atomic<bool> answered{false};
};

Responder::Responder(Callback callback) : state_(std::make_shared<State>()) { state_->callback = std::move(callback); }


void Responder::resolve_json_text(std::string json_text) {
  if (state_ && !state_->answered.exchange(true)) state_->callback(true, std::move(json_text));
}

void Responder::reject_json_text(std::string json_text) {
  if (state_ && !state_->answered.exchange(true)) state_->callback(false, std::move(json_text));
}

void Responder::resolve(const nlohmann::json& value) { resolve_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); }
void Responder::reject(const nlohmann::json& value) { reject_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); }
void Responder::reject_text(std::string_view message) { reject(nlohmann::json(std::string(message))); }
bool Responder::answered() const { return state_ && state_->answered.load(); }

}  // namespace pelmo::ipc
