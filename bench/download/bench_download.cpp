// Downloads and verifies one large file from a local server, with the program's download and with
// "curl -o" followed by "sha256sum", alternating, and prints the times, their ratio and the
// program's peak resident memory during each download.
//
//   bench_download [size in MiB, default 1024] [rounds, default 3]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commands/installer.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/local_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Receives the download's events and only counts them, so the timed download has a sink that does
// no work of its own per event.
class CountingSink : public pelmo::ipc::EventSink {
 public:
  void emit_to_all(std::string_view, std::string_view) override { ++events; }
  int events = 0;
};

// Writes `size` bytes in 1 MiB blocks of 64-bit words drawn from a fixed seed, so every run
// produces the same file contents.
void write_random_file(const fs::path& path, std::uint64_t size) {
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
    for (auto& word : block) word = random();
    // The last pass writes only what remains: for a size of 3 MiB plus 100 bytes, the fourth pass
    // writes 100 bytes.
    auto n = std::min<std::uint64_t>(block.size() * 8, size - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
}

// Peak resident memory of this process in KiB since the last reset.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // std::atol skips the spaces after the tag and stops at " kB", so "VmHWM:   12345 kB" yields
    // 12345. -1 means no such line was found.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// On Linux, writing "5" to clear_refs resets VmHWM to the current resident size, so the next
// reading covers only what follows.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs the command through the shell and collects its standard output 512 bytes at a time.
std::string run_and_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  int status = ::pclose(pipe);
  // An empty string stands for every failure: the command could not start, it ended by a signal,
  // or it exited non-zero.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // With the default of 1024, `size` is 1073741824 bytes, and the small file below is 64 MiB.
  const std::uint64_t size = mib * 1024 * 1024;

  pelmo::testkit::TempDir temp;
  pelmo::testkit::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const fs::path source = temp.path() / "source.bin";
  write_random_file(source, size);
  const fs::path small_source = temp.path() / "small.bin";
  write_random_file(small_source, size / 16);

  pelmo::testkit::LocalHttpServer server;
  pelmo::testkit::ScriptedResponse response;
  response.body_file = source;
  server.set_response("/installer.exe", response);
  pelmo::testkit::ScriptedResponse small_response;
  small_response.body_file = small_source;
  server.set_response("/small.exe", small_response);

  const fs::path curl_out = temp.path() / "curl.out";
  // The `&&` runs sha256sum only if curl succeeded. The paths are single-quoted for the shell.
  const std::string curl_command = "curl -s -o '" + curl_out.string() + "' '" + server.url("/installer.exe") +
                                   "' && sha256sum '" + curl_out.string() + "'";

  // The same fetch without hashing, timed on its own to split the curl-plus-sha256sum total.
  const std::string curl_only = "curl -s -o '" + curl_out.string() + "' '" + server.url("/installer.exe") + "'";

  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> our_hashing;
  std::vector<double> curl_alone;
  // Holds the highest peak over all rounds, not the last round's peak.
  long peak_kib = 0;
  std::string our_digest;
  std::string their_digest;
  for (int round = 0; round < rounds; ++round) {
    std::error_code ignored;
    // Clears the earlier round's files so every round downloads from scratch. The error_code
    // overloads make a missing path a no-op instead of an exception.
    fs::remove_all(temp.path() / "pelmo-downloads", ignored);
    fs::remove(curl_out, ignored);

    CountingSink sink;
    reset_peak_rss();
    auto start = Clock::now();
    auto result = pelmo::commands::download_installer({server.url("/installer.exe"), "Codex.exe", std::nullopt}, sink);
    ours.push_back(seconds_since(start));
    // The peak is read right after the download, before curl runs in a separate process.
    peak_kib = std::max(peak_kib, peak_rss_kib());
    if (!result) {
      std::fprintf(stderr, "download failed: %s\n", result.error().c_str());
      return 1;
    }
    our_digest = result->sha256;

    start = Clock::now();
    std::string output = run_and_capture(curl_command);
    theirs.push_back(seconds_since(start));
    // sha256sum prints 64 hex digits before the file name, so any shorter output, including the
    // empty failure string, counts as a failure.
    if (output.size() < 64) {
      std::fprintf(stderr, "curl or sha256sum failed\n");
      return 1;
    }
    their_digest = output.substr(0, 64);

    // The parts, for reading the totals: the program's hashing of the same file, curl alone.
    start = Clock::now();
    // Hashes the downloaded file again on its own to show how much of the program's time the
    // SHA-256 pass takes. It must reproduce the digest the download reported.
    auto rehash = pelmo::commands::sha256_file(result->path);
    our_hashing.push_back(seconds_since(start));
    if (!rehash || *rehash != our_digest) {
      std::fprintf(stderr, "hashing again gave another digest\n");
      return 1;
    }
    // Removes curl's earlier output so the lone curl run writes a fresh file.
    fs::remove(curl_out, ignored);
    start = Clock::now();
    if (std::system(curl_only.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_alone.push_back(seconds_since(start));
  }

  // The same download of a file 16 times smaller: the peak must not shrink with it.
  std::error_code ignored;
  fs::remove_all(temp.path() / "pelmo-downloads", ignored);
  CountingSink small_sink;
  reset_peak_rss();
  auto small = pelmo::commands::download_installer({server.url("/small.exe"), "Small.exe", std::nullopt}, small_sink);
  // Compared with `peak_kib`, this shows whether the peak follows the file's size.
  long small_peak_kib = peak_rss_kib();
  if (!small) {
    std::fprintf(stderr, "small download failed: %s\n", small.error().c_str());
    return 1;
  }

  // Takes a copy, so sorting does not reorder the caller's vector. With 3 values it returns index
  // 1, the middle one. With 4 it returns index 2, the upper of the two middle values.
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  double our_median = median(ours);
  double their_median = median(theirs);
  std::printf("file: %llu MiB, rounds: %d (medians)\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("download_installer (download + SHA-256): %.3f s\n", our_median);
  std::printf("curl -o + sha256sum:                     %.3f s\n", their_median);
  // A value above 1 means the program took longer than curl plus sha256sum.
  std::printf("ratio (program / curl+sha256sum):        %.3f\n", our_median / their_median);
  std::printf("  of which the program's SHA-256 pass:    %.3f s\n", median(our_hashing));
  std::printf("  curl -o alone:                         %.3f s\n", median(curl_alone));
  std::printf("digests agree:                           %s\n", our_digest == their_digest ? "yes" : "NO");
  std::printf("peak resident memory, %llu MiB download:  %ld KiB\n", static_cast<unsigned long long>(mib), peak_kib);
  std::printf("peak resident memory, %llu MiB download:   %ld KiB\n", static_cast<unsigned long long>(mib / 16),
              small_peak_kib);
  // The exit status reflects only whether the digests agree. The times and memory figures are
  // printed but not checked.
  return our_digest == their_digest ? 0 : 1;
}
