#include "tools/invoke.hpp"

#include <charconv>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <memory>
#include <string_view>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace pelmo::tools {
namespace {

class StreamEvents final : public ipc::EventSink {
 public:
  explicit StreamEvents(std::ostream& err) : err_(err) {}

  void emit_to_all(std::string_view event, std::string_view payload_json) override {
    // One line per event even if a sender wrote its payload with line breaks.
    const auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
    const std::string text = payload.is_discarded() ? std::string(payload_json) : json::write_compact(payload);
    const std::lock_guard lock(mutex_);
    err_ << event << ' ' << text << '\n' << std::flush;
  }

 private:
  std::ostream& err_;
  std::mutex mutex_;
};

int usage(std::ostream& err, std::string_view message) {
  err << "pelmo-invoke: " << message << "\nusage: pelmo-invoke [--stay <seconds>] <command> [<json arguments>]\n";
  return 2;
}

}  // namespace

int invoke(std::span<const std::string> args, const Dispatcher& dispatch, std::ostream& out, std::ostream& err) {
  // --stay keeps the process, and so anything the call started (a proxy), alive after the answer.
  std::optional<std::chrono::seconds> stay;
  if (!args.empty() && args[0] == "--stay") {
    if (args.size() < 2) return usage(err, "--stay needs a number of seconds");
    const std::string& text = args[1];
    unsigned long seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds > 86'400) {
      return usage(err, "--stay needs a whole number of seconds up to 86400");
    }
    stay = std::chrono::seconds(seconds);
    args = args.subspan(2);
  }
  if (args.empty() || args.size() > 2) return usage(err, "expected a command and at most one JSON argument");
  ipc::PageCall call;
  call.command = args[0];
  if (args.size() == 2) {
    auto value = nlohmann::json::parse(args[1], nullptr, false);
    if (value.is_discarded()) return usage(err, "the arguments are not JSON");
    call.args = std::move(value);
  }

  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answered = answer->get_future();
  call.responder = ipc::Responder([answer](bool ok, std::string json_text) { answer->set_value({ok, std::move(json_text)}); });

  // A task started for the call emits only while its body runs, which ends before the answer.
  StreamEvents events(err);
  if (!dispatch(call, events)) {
    // What the shell answers for a name that is not one of the program's commands.
    call.responder.reject_text("Command " + call.command + " not found");
  }
  const auto [ok, reply] = answered.get();
  out << "{\"" << (ok ? "ok" : "err") << "\":" << reply << "}\n" << std::flush;
  if (stay) std::this_thread::sleep_for(*stay);
  return 0;
}

}  // namespace pelmo::tools
