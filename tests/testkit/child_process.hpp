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
};

// `env` entries replace (or, with no value, remove) variables of the current environment.
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::string& input = {});

}  // namespace pelmo::testkit
