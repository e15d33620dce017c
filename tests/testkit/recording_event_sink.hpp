// An event sink for tests: keeps every event with the time it arrived.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/page_call.hpp"

namespace pelmo::testkit {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;  // parsed; members in the order they were written
  std::string payload_text;
  std::chrono::steady_clock::time_point at;
};

class RecordingEventSink : public ipc::EventSink {
 public:
  void emit_to_all(std::string_view event, std::string_view payload_json) override {
    RecordedEvent recorded{std::string(event), nlohmann::ordered_json::parse(payload_json),
                           std::string(payload_json), std::chrono::steady_clock::now()};
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(recorded));
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The phases of the events, in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.payload.value("phase", std::string("?")));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace pelmo::testkit
