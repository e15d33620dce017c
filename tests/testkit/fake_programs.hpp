// Fake programs for tests: the fake_program fixture put on a private PATH or at chosen paths under
// the names the assistant starts, with the answers each name gives and the runs it recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmo::testkit {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or unsets it, with none) and restores the old value at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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

// The fake program fixture itself.
std::filesystem::path fake_program_path();

// Waits until the path exists; false when the limit passed first.
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A file's whole content, or empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace pelmo::testkit
