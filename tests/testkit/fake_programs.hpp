// Fake programs for tests: the fake_program fixture put on a private PATH or at chosen paths under
// the names the assistant starts, with the answers each name gives and the runs it recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/scoped_env.hpp"

namespace pelmo::testkit {

// The shared helpers, under the names these tests use.
using ::testkit::read_file;
using ::testkit::ScopedEnv;
using ::testkit::TempDir;

struct FakeAnswer {
  std::optional<std::string> when{};  // a text that must occur in one of the arguments; none: every run
  int exit_code = 0;
  std::string stdout_bytes{};
  std::string stderr_bytes{};
  // The answer is held back until this path exists; then the fake writes "<path>.seen".
  std::optional<std::filesystem::path> wait_for{};
  std::optional<int> uses{};  // the rule answers this many runs, then is passed over
};

struct FakeRun {
  std::string program;  // the file name the fake was started under
  std::vector<std::string> args;
};

class FakePrograms {
 public:
  // PATH becomes the private bin folder alone, PELMO_FAKE_DIR the record folder; both restored at the end.
  FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;
  ~FakePrograms();

  // Puts the fake on the private PATH under this name.
  void install(const std::string& name);
  // Puts the fake at this path, creating the missing folders.
  void install_at(const std::filesystem::path& path);
  // Adds a rule for the name; rules are tried in the order they were added.
  void answer(const std::string& name, const FakeAnswer& answer);

  // The runs recorded so far, in the order they began.
  std::vector<FakeRun> runs() const;
  // Waits until at least `count` runs are recorded (for programs nobody waits for), then returns them.
  std::vector<FakeRun> wait_for_runs(std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bin_dir() const { return dir_.path() / "bin"; }

 private:
  void write_answers() const;

  TempDir dir_;
  std::vector<std::pair<std::string, FakeAnswer>> answers_;
  ScopedEnv path_;
  ScopedEnv fake_dir_;
};

// A path of the build machine (a compiled-in folder) as the tests see it: under Wine, drive Z:.
std::filesystem::path build_path(std::string path);

// The fake program fixture itself.
std::filesystem::path fake_program_path();

// Waits until the path exists; false when the limit passed first.
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace pelmo::testkit
