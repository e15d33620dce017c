// A machine for the Codex steps: fake powershell, explorer.exe and Codex.exe, private LOCALAPPDATA
// and PROGRAMFILES folders, and the runtime log's messages.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime_log.hpp"
#include "testkit/fake_programs.hpp"

namespace pelmo::codex_test {

namespace fs = std::filesystem;

inline const std::string activation_id_script =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; (Get-AppxPackage -Name OpenAI.Codex -ErrorAction "
    "SilentlyContinue).PackageFamilyName";
inline const std::string install_location_script =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; (Get-AppxPackage -Name OpenAI.Codex -ErrorAction "
    "SilentlyContinue).InstallLocation";

inline std::vector<std::string> query_args(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-Command", script};
}

// Every part occurs in the text, each after the one before.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t pos = 0;
  for (const auto& part : parts) {
    const auto found = text.find(part, pos);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << part << "\nin:\n" << text;
    pos = found + part.size();
  }
}

class CodexMachine : public ::testing::Test {
 protected:
  CodexMachine()
      : local_("LOCALAPPDATA", (fakes.root() / "Local").string()),
        program_files_("PROGRAMFILES", (fakes.root() / "Program Files").string()) {}

  fs::path local_app_data() const { return fakes.root() / "Local"; }
  fs::path program_files() const { return fakes.root() / "Program Files"; }

  // PowerShell answers the package family name query with this output.
  void appx_package(const std::string& output, int exit_code = 0) {
    fakes.answer("powershell", {.when = "PackageFamilyName", .exit_code = exit_code, .stdout_bytes = output});
  }
  // PowerShell answers the install location query with this output.
  void install_locations(const std::string& output, int exit_code = 0) {
    fakes.answer("powershell", {.when = "InstallLocation", .exit_code = exit_code, .stdout_bytes = output});
  }
  // A plain file at the path: it exists, but cannot be started.
  static void plain_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "MZ";
  }

  // The runtime log's messages, without their time stamps.
  static std::vector<std::string> log_messages() {
    std::vector<std::string> messages;
    std::ifstream in(core::runtime_log_dir() / "assistant.log", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      const auto close = line.find("] ");
      if (line.starts_with("[") && close != std::string::npos) {
        messages.push_back(line.substr(close + 2));
      } else if (!messages.empty()) {
        messages.back() += "\n" + line;
      }
    }
    return messages;
  }

  // The log's last messages are exactly these.
  static void expect_log_ends_with(const std::vector<std::string>& tail) {
    const auto log = log_messages();
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - tail.size(), log.end()), tail);
  }

  testkit::FakePrograms fakes;

 private:
  testkit::ScopedEnv local_;
  testkit::ScopedEnv program_files_;
};

}  // namespace pelmo::codex_test
