// The relay session call against long answers, run as the launch with a token through pelmo-invoke
// (Codex is not installed here, so the session call is the work): a JSON string that never ends,
// cut off by the relay after 1 MiB + 1 byte, 100 MB and 1 GB, and valid answers of exactly 1 MiB
// whose extra key holds many small values. Prints each run's time, its peak resident memory and
// what became of the proxy. Given another pelmo-invoke (another build of the program), it runs
// that one beside this build's and prints the ratios.
//
//   bench_session_answer [--stated-length] [other pelmo-invoke]
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testkit/child_process.hpp"
#include "testkit/local_http_server.hpp"
#include "testkit/scoped_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pelmo::testkit::ScriptedResponse;

constexpr std::size_t kBound = 1024 * 1024;

struct Body {
  const char* name;
  ScriptedResponse response;
};

ScriptedResponse unterminated(std::uint64_t size) {
  ScriptedResponse response;
  response.body = R"({"sessionId":")";
  response.filler = 'a';
  response.filler_size = size - response.body.size();
  return response;
}

const std::string kAnswerHead = R"({"sessionId":"s","token":"t","expiresAt":"e","relayUrl":"/r","rules":{"version":"1"},"extra":)";
// Room for the extra key's value in an answer of exactly the bound.
const std::size_t kRoom = kBound - kAnswerHead.size() - 1;

// A valid answer of exactly the bound whose extra key holds `extra`, spaces making up the rest.
ScriptedResponse padded(const std::string& extra) {
  ScriptedResponse response;
  response.body = kAnswerHead + std::string(kRoom - extra.size(), ' ') + extra + "}";
  return response;
}

std::string zeros(std::size_t size) {
  std::string list = "[0";
  while (list.size() + 3 <= size) list += ",0";
  return list + "]";
}

struct Run {
  std::string outcome;  // the proxy's failure as the launch reports it, or that it started
  double seconds = 0;
  double peak_mib = 0;
};

Run run_launch(const std::string& invoke, ScriptedResponse response, const std::string& home) {
  pelmo::testkit::LocalHttpServer relay;
  relay.set_response("/assistant/codex-config-proxy/sessions", std::move(response));
  const nlohmann::json input = {{"accessToken", "bench-token"}, {"relayBaseUrl", relay.url("")}};
  const auto start = Clock::now();
  const auto child = pelmo::testkit::run_child({invoke, "launch_codex_desktop", nlohmann::json{{"input", input}}.dump()},
                                               {{"LOCALAPPDATA", home}, {"PROGRAMFILES", home}, {"HOME", home}});
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_mib = static_cast<double>(child.peak_memory_kib) / 1024.0;
  // "[pelmo] codex config proxy failed (<text>); launching Codex without proxy"
  const std::string before = "proxy failed (", after = "); launching";
  const auto from = child.err.find(before);
  const auto to = child.err.find(after, from);
  run.outcome = from != std::string::npos && to != std::string::npos
                    ? child.err.substr(from + before.size(), to - from - before.size())
                    : "proxy started";
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  bool stated_length = false;
  std::optional<std::string> other;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stated-length") {
      stated_length = true;
    } else {
      other = arg;
    }
  }
  ::testkit::TempDir home;
  std::vector<Body> bodies = {
      {"no end, 1 MiB + 1 byte", unterminated(kBound + 1)},
      {"no end, 100 MB", unterminated(100'000'000)},
      {"no end, 1 GB", unterminated(1'000'000'000)},
      {"1 MiB, nested arrays", padded(std::string(kRoom / 2, '[') + std::string(kRoom / 2, ']'))},
      {"1 MiB, many numbers", padded(zeros(kRoom))},
  };
  for (auto& body : bodies) {
    body.response.framing = stated_length ? ScriptedResponse::Framing::content_length : ScriptedResponse::Framing::chunked;
  }

  std::printf("session answers, %s\n", stated_length ? "their length stated" : "chunked");
  std::printf("%-24s %10s %12s", "body", "time", "peak memory");
  if (other) std::printf(" | %10s %12s | %7s %8s", "other time", "peak memory", "time x", "memory x");
  std::printf("   proxy\n");
  for (const auto& body : bodies) {
    const Run mine = run_launch(PELMO_INVOKE_PATH, body.response, home.path().string());
    std::printf("%-24s %8.2f s %8.1f MiB", body.name, mine.seconds, mine.peak_mib);
    std::string outcomes = mine.outcome;
    if (other) {
      const Run theirs = run_launch(*other, body.response, home.path().string());
      std::printf(" | %8.2f s %8.1f MiB | %7.1f %8.1f", theirs.seconds, theirs.peak_mib, theirs.seconds / mine.seconds,
                  theirs.peak_mib / mine.peak_mib);
      outcomes += " | " + theirs.outcome;
    }
    std::printf("   %s\n", outcomes.c_str());
    std::fflush(stdout);
  }
  return 0;
}
