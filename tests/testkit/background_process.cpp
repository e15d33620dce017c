/*
 * Starts a helper program for the length of a test and tears it down. The constructor spawns it in
 * a process group of its own, with standard error discarded and standard output either discarded
 * or sent into a pipe. read_line reads from that pipe, and the destructor ends the whole group.
 * wait_for_local_listener polls a loopback port until a server started this way accepts
 * connections.
 */
#include "testkit/background_process.hpp"

#include "testkit/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace pelmo::testkit {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, bool capture_stdout) {
  std::vector<std::string> args = argv;
  const std::vector<char*> pointers = null_terminated(args);
  int out[2] = {-1, -1};
  // A failed pipe returns before spawning, so pid_ stays -1 and started() is false.
  if (capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture_stdout) {
    // The dup2 copy on descriptor 1 loses O_CLOEXEC, so only the write end survives the exec; the
    // pipe's own descriptors close there.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child lead a new group whose id is its pid, which lets the destructor signal
  // -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawnp(&pid_, pointers[0], &actions, &attributes, pointers.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (capture_stdout) {
    ::close(out[1]);
    out_ = out[0];
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (out_ >= 0) ::close(out_);
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  // 50 polls of 100 ms give the program up to five seconds to exit after SIGTERM.
  for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The group may hold children of the program that outlived it.
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::string BackgroundProcess::read_line() {
  std::string line;
  char c = 0;
  while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

bool wait_for_local_listener(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::io_context io;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt uses a new socket, tried every 50 ms; a zero limit returns false without
    // trying.
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace pelmo::testkit
