// Work done as another account of the machine, for tests that run as root: a child process that
// has become the account (its user and group, no supplementary groups) before it does anything.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testkit/child_process.hpp"

namespace pelmo::testkit {

// A forked child running `body` as `uid`; what the body returns is the child's answer.
class ChildAs {
 public:
  ChildAs(uid_t uid, const std::function<std::string()>& body);
  // Kills the child when it still runs.
  ~ChildAs();
  ChildAs(const ChildAs&) = delete;
  ChildAs& operator=(const ChildAs&) = delete;

  // Waits for the end: the body's answer, or what went wrong ("could not become uid <uid>", "the
  // child ended with status <status>").
  std::string answer();
  // Ends a body that does not return by itself.
  void kill();

 private:
  pid_t pid_ = -1;
  int answer_fd_ = -1;
  uid_t uid_;
};

// Runs `body` as `uid` and waits for its answer.
std::string run_as(uid_t uid, const std::function<std::string()>& body);

// A program run as `uid` with `changes` to the environment, its standard error read line by line
// while it runs.
class ProgramAs {
 public:
  ProgramAs(uid_t uid, const std::vector<std::string>& argv, const EnvChanges& changes);
  ~ProgramAs();
  ProgramAs(const ProgramAs&) = delete;
  ProgramAs& operator=(const ProgramAs&) = delete;

  // The next whole line of its standard error, without its end; none once the error stream ends.
  std::optional<std::string> next_error_line();
  // Waits for the end: the exit code, standard output, and the standard error not read as lines.
  ChildResult finish();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string err_buffer_;
};

}  // namespace pelmo::testkit
