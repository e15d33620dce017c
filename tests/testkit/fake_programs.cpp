/*
 * Supplies fake command-line programs for tests. One fake executable is installed under many names
 * in a private bin folder, and the constructor points PATH there. It also sets PELMO_FAKE_DIR to
 * the temporary folder where the fake finds answers.json and leaves a record per run under "runs".
 * answer() appends a rule and rewrites the whole answers file. runs() and wait_for_runs() read the
 * run records back in file-name order.
 */
#include "testkit/fake_programs.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace fs = std::filesystem;

namespace pelmo::testkit {
namespace {

// Two lowercase digits per byte, high half first: "A" (0x41) gives "41". The unsigned char keeps
// bytes of 0x80 and above from turning negative.
std::string to_hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

}  // namespace

// path_ and fake_dir_ read dir_.path(), so dir_ must be declared before them, since members start
// in declaration order. PATH is given only the fakes' bin folder.
FakePrograms::FakePrograms()
    : path_("PATH", text::path_text(dir_.path() / "bin")), fake_dir_("PELMO_FAKE_DIR", text::path_text(dir_.path())) {
  fs::create_directories(bin_dir());
}

FakePrograms::~FakePrograms() = default;

#ifdef _WIN32
// Windows starts programs by their ".exe" file; the fake is copied, as links are not followed there.
void FakePrograms::install(const std::string& name) {
  // The .exe suffix is added only when the name lacks it.
  install_at(bin_dir() / (name.ends_with(".exe") ? name : name + ".exe"));
}

void FakePrograms::install_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(fake_program_path(), path, fs::copy_options::overwrite_existing);
}
#else
void FakePrograms::install(const std::string& name) { install_at(bin_dir() / name); }

void FakePrograms::install_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // create_symlink throws if the name is already installed.
  fs::create_symlink(fake_program_path(), path);
}
#endif

void FakePrograms::answer(const std::string& name, const FakeAnswer& answer) {
  // Several rules may accumulate for one name, kept in the order given; the file is rewritten in
  // full so it always holds every rule.
  answers_.emplace_back(name, answer);
  write_answers();
}

void FakePrograms::write_answers() const {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, answer] : answers_) {
    nlohmann::json rule = {{"exit_code", answer.exit_code},
                           {"stdout_hex", to_hex(answer.stdout_bytes)},
                           {"stderr_hex", to_hex(answer.stderr_bytes)}};
    // Optional fields are written only when set.
    if (answer.when) rule["when"] = *answer.when;
    if (answer.wait_for) rule["wait_for"] = text::path_text(*answer.wait_for);
    if (answer.uses) rule["uses"] = *answer.uses;
    all[name].push_back(rule);
  }
  std::ofstream(dir_.path() / "answers.json", std::ios::binary) << all.dump();
}

std::vector<FakeRun> FakePrograms::runs() const {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing runs folder sets ec and ends the loop, giving an empty list.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "runs", ec)) {
    const auto name = text::path_text(entry.path().filename());
    // Names beginning with a dot are not treated as run records.
    if (!name.starts_with(".")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<FakeRun> runs;
  for (const auto& file : files) {
    // A record that is not valid JSON or lacks "program" or "args" throws.
    const auto record = nlohmann::json::parse(read_file(file));
    runs.push_back({record.at("program").get<std::string>(), record.at("args").get<std::vector<std::string>>()});
  }
  return runs;
}

std::vector<FakeRun> FakePrograms::wait_for_runs(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto seen = runs();
  // Polls every 10 ms; on timeout it returns what was seen, which may be fewer than count, so
  // callers check the size.
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = runs();
  }
  return seen;
}

bool wait_for_path(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  // An error from exists counts as absent. The path is checked at least once even with a zero
  // limit.
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

fs::path build_path(std::string path) {
#ifdef _WIN32
  // Wine shows the Linux root as drive Z:.
  if (path.starts_with("/")) {
    // "/a/b" becomes "Z:\a\b"; other paths are only converted from UTF-8.
    for (auto& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path;
  }
#endif
  return text::path_from_utf8(path);
}

#ifdef _WIN32
fs::path fake_program_path() { return build_path(PELMO_FIXTURE_DIR) / "fake_program.exe"; }
#else
fs::path fake_program_path() { return build_path(PELMO_FIXTURE_DIR) / "fake_program"; }
#endif

}  // namespace pelmo::testkit
