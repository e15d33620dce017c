/*
 * Forks children that take on another account before doing any work. ChildAs runs a function and
 * returns its string over a pipe, and ProgramAs execs a program with its standard output and error
 * on pipes. A failed step in a child ends it with a fixed exit code, which the parent turns into a
 * message or an exit code. The parent reads each pipe to its end before waiting, and kill or the
 * destructors reap any child still running.
 */
#include "testkit/other_account.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace pelmo::testkit {
namespace {

// Groups go first and the user last, because once the user id is no longer root, setgroups and
// setgid would be refused. The group id is set to the same number as the user id.
bool become(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; end of stream or any other error ends the text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ChildAs::ChildAs(uid_t uid, const std::function<std::string()>& body) : uid_(uid) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(pipe_fds[0]);
    // Exit code 2 marks a failed change of account, which answer() reports by uid. _exit skips the
    // atexit handlers and the stdio buffers copied from the parent.
    if (!become(uid)) ::_exit(2);
    const std::string text = body();
    const bool sent = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  // The parent closes its write end so that answer() sees end of stream once the child exits.
  answer_fd_ = pipe_fds[0];
}

ChildAs::~ChildAs() { kill(); }

std::string ChildAs::answer() {
  // After kill() or a first answer(), pid_ is -1 and no child is left to read.
  if (pid_ < 0) return "the child was ended";
  // Reading before waiting lets a child whose answer exceeds the pipe buffer finish writing.
  std::string text = read_to_end(answer_fd_);
  ::close(std::exchange(answer_fd_, -1));
  const int status = wait_for(std::exchange(pid_, -1));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return "could not become uid " + std::to_string(uid_);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
  return text;
}

void ChildAs::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  wait_for(std::exchange(pid_, -1));
  ::close(std::exchange(answer_fd_, -1));
}

std::string run_as(uid_t uid, const std::function<std::string()>& body) { return ChildAs(uid, body).answer(); }

ProgramAs::ProgramAs(uid_t uid, const std::vector<std::string>& argv, const EnvChanges& changes) {
  // Everything the child needs is made before the fork: between fork and exec only calls that
  // are safe in a copy of a process with threads run.
  std::vector<std::string> arg_texts = argv;
  const std::vector<char*> args = null_terminated(arg_texts);
  std::vector<std::string> env_texts = merged_environment(changes);
  const std::vector<char*> envp = null_terminated(env_texts);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    // Standard input comes from /dev/null, and the dup2 copies on 1 and 2 survive exec, unlike the
    // close-on-exec pipe ends. 126 marks a failed setup and 127 a failed execve, which takes
    // args[0] as a path without searching PATH.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0 || !become(uid)) {
      ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

ProgramAs::~ProgramAs() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  finish();
}

std::optional<std::string> ProgramAs::next_error_line() {
  for (;;) {
    if (const auto end = err_buffer_.find('\n'); end != std::string::npos) {
      std::string line = err_buffer_.substr(0, end);
      err_buffer_.erase(0, end + 1);
      return line;
    }
    char buffer[4096];
    const ssize_t n = ::read(err_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A last line with no newline stays in err_buffer_, where finish() picks it up.
    if (n <= 0) return std::nullopt;
    err_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

ChildResult ProgramAs::finish() {
  ChildResult result;
  if (pid_ < 0) return result;
  // The output is small: what fills one pipe while the other is read fits its buffer.
  result.err = std::move(err_buffer_) + read_to_end(err_);
  result.out = read_to_end(out_);
  ::close(std::exchange(out_, -1));
  ::close(std::exchange(err_, -1));
  const int status = wait_for(std::exchange(pid_, -1));
  // A child ended by a signal gets -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace pelmo::testkit
