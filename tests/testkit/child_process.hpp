// Runs a program with arguments (no shell) and collects what it printed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelmo::testkit {

struct ChildResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
  long peak_memory_kib = 0;  // the most resident memory the program held at any time
};

// Changes to the environment: each entry replaces a variable, or removes it when it has no value.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Pointers to the texts followed by a null pointer, as posix_spawn takes argv and envp; the
// texts must outlive the result.
std::vector<char*> null_terminated(std::vector<std::string>& texts);

// The current environment with `changes` applied, as NAME=value texts.
std::vector<std::string> merged_environment(const EnvChanges& changes);

ChildResult run_child(const std::vector<std::string>& argv, const EnvChanges& env = {},
                      const std::string& input = {});

}  // namespace pelmo::testkit
