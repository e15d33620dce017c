#include "testkit/fake_programs.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace pelmo::testkit {
namespace {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string to_hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

fs::path make_temp_dir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("pelmo-test-" + std::to_string(random()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

FakePrograms::FakePrograms()
    : path_("PATH", (dir_.path() / "bin").string()), fake_dir_("PELMO_FAKE_DIR", dir_.path().string()) {
  fs::create_directories(bin_dir());
}

FakePrograms::~FakePrograms() = default;

void FakePrograms::install(const std::string& name) { install_at(bin_dir() / name); }

void FakePrograms::install_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::create_symlink(fake_program_path(), path);
}

void FakePrograms::answer(const std::string& name, const FakeAnswer& answer) {
  answers_.emplace_back(name, answer);
  write_answers();
}

void FakePrograms::write_answers() const {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, answer] : answers_) {
    nlohmann::json rule = {{"exit_code", answer.exit_code},
                           {"stdout_hex", to_hex(answer.stdout_bytes)},
                           {"stderr_hex", to_hex(answer.stderr_bytes)}};
    if (answer.when) rule["when"] = *answer.when;
    if (answer.wait_for) rule["wait_for"] = answer.wait_for->string();
    if (answer.uses) rule["uses"] = *answer.uses;
    all[name].push_back(rule);
  }
  std::ofstream(dir_.path() / "answers.json", std::ios::binary) << all.dump();
}

std::vector<FakeRun> FakePrograms::runs() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "runs", ec)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(".")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<FakeRun> runs;
  for (const auto& file : files) {
    const auto record = nlohmann::json::parse(read_file(file));
    runs.push_back({record.at("program").get<std::string>(), record.at("args").get<std::vector<std::string>>()});
  }
  return runs;
}

std::vector<FakeRun> FakePrograms::wait_for_runs(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto seen = runs();
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = runs();
  }
  return seen;
}

bool wait_for_path(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

fs::path fake_program_path() { return fs::path(PELMO_FIXTURE_DIR) / "fake_program"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pelmo::testkit
