/*
 * Runs a program to completion with pipes on all three standard streams and collects its output.
 * merged_environment builds the child's environment from the current one plus a map of changes,
 * and null_terminated turns argument and environment texts into the arrays posix_spawnp takes.
 * run_child writes the given input, closes standard input, and drains standard output and standard
 * error together until both close. It then reaps the child for its exit code and peak memory.
 */
#include "testkit/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pelmo::testkit {

// Inherited entries whose name, the text before the first '=', appears in the map are dropped. Map
// entries with a value are then appended in name order. For example, {DISPLAY: none, TMPDIR: "/x"}
// removes DISPLAY and replaces TMPDIR with TMPDIR=/x.
std::vector<std::string> merged_environment(const EnvChanges& env) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!env.contains(name)) {
      out.push_back(text);
    }
  }
  for (const auto& [name, value] : env) {
    if (value) {
      out.push_back(name + "=" + *value);
    }
  }
  return out;
}

// Takes the texts by non-const reference because posix_spawn wants char*; the pointers point into
// the strings' own buffers.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

ChildResult run_child(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; only the dup2 copies on 0, 1 and 2
  // survive the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> arg_texts = argv;
  const std::vector<char*> args = null_terminated(arg_texts);
  std::vector<std::string> env_texts = merged_environment(env);
  const std::vector<char*> envp = null_terminated(env_texts);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends so that reads see end of file once the child closes its own
  // copies.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  if (!input.empty()) {
    // Small inputs only: the pipe buffer holds them without the child reading first.
    [[maybe_unused]] const ssize_t written = write(in_pipe[1], input.data(), input.size());
  }
  // Closing the write end gives the child end of file on standard input.
  close(in_pipe[1]);

  ChildResult result;
  // Both pipes are polled together, so a child filling one pipe while the other stays empty cannot
  // block the reader.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
          // A zero or failed read counts as closed; the descriptor becomes -1, which poll ignores.
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // A program ended by a signal yields -1; ru_maxrss is in kilobytes on Linux.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_memory_kib = usage.ru_maxrss;
  return result;
}

}  // namespace pelmo::testkit
