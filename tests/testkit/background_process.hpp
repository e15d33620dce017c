// A program run in the background for the length of a test or benchmark (a server such as
// websockify or tinyproxy, or a child of the program itself), ended with its whole process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pelmo::testkit {

class BackgroundProcess {
 public:
  // Starts argv[0] (searched on PATH) in a process group of its own; standard error is discarded,
  // standard output too unless `capture_stdout`. started() is false when it could not be run.
  explicit BackgroundProcess(const std::vector<std::string>& argv, bool capture_stdout = false);
  // SIGTERM to the group, up to five seconds for the program to exit, then SIGKILL.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // One line of the captured standard output, without its end; blocks until it is complete or the
  // output ends.
  std::string read_line();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Waits, at most `limit`, until something accepts TCP connections on 127.0.0.1:<port>.
bool wait_for_local_listener(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace pelmo::testkit
