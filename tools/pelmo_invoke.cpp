// pelmo-invoke <command> [<json arguments>]: runs one page call through the dispatcher as the
// page would, waits for its answer (also from the asynchronous commands) and prints one line,
// {"ok":<reply>} or {"err":<rejection>}; exit code 0 either way, 2 for unusable tool arguments.
// Each event the call emits goes to standard error as "<event> <payload as compact JSON>".
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/page_call.hpp"
#include "lib.hpp"
#include "support/json.hpp"

namespace {

class StderrEvents final : public pelmo::ipc::EventSink {
 public:
  void emit_to_all(std::string_view event, std::string_view payload_json) override {
    // The payload as one line even if a sender wrote it with line breaks.
    auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
    const std::string text = payload.is_discarded() ? std::string(payload_json) : pelmo::json::write_compact(payload);
    const std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%.*s %s\n", static_cast<int>(event.size()), event.data(), text.c_str());
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

int usage(const char* message) {
  std::fprintf(stderr, "pelmo-invoke: %s\nusage: pelmo-invoke <command> [<json arguments>]\n", message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage("expected a command and at most one JSON argument");
  pelmo::ipc::PageCall call;
  call.command = argv[1];
  if (argc == 3) {
    auto args = nlohmann::json::parse(argv[2], nullptr, false);
    if (args.is_discarded()) return usage("the arguments are not JSON");
    call.args = std::move(args);
  }

  std::promise<std::pair<bool, std::string>> answer;
  auto answered = answer.get_future();
  call.responder = pelmo::ipc::Responder(
      [&answer](bool ok, std::string json_text) { answer.set_value({ok, std::move(json_text)}); });

  // Static: an asynchronous task may still hold it after the answer.
  static StderrEvents events;
  if (!pelmo::dispatch_command(call, events)) {
    // What the shell answers for a name that is not one of the program's commands.
    call.responder.reject_text("Command " + call.command + " not found");
  }
  const auto [ok, reply] = answered.get();
  std::printf("{\"%s\":%s}\n", ok ? "ok" : "err", reply.c_str());
  std::fflush(stdout);
  return 0;
}
