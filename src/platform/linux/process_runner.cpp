// The process runner on Linux: posix_spawn, pipes read with poll, a reaper thread for detached children.
#include "platform/process_runner.hpp"

#include "support/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelmo::platform {
namespace {

std::string os_error_text(int code) { return os_error_text_from_errno(code); }

// Owns one descriptor, with -1 meaning none. A move hands the descriptor over and leaves -1
// behind, and reset closes the old descriptor before taking the new one.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // Both ends are close-on-exec, so no child inherits them by accident. The dup2 file actions give
  // the child its copies, because dup2 clears that flag on the target.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Records whether init succeeded, so that destroy runs only on actions that were initialised.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Starts the program with argv[0] as it was named; a bare name is searched on PATH by posix_spawnp.
std::expected<pid_t, std::string> spawn(const ProcessCommand& command, posix_spawn_file_actions_t* actions,
                                        bool own_session) {
  const std::string program = command.program.native();
  // An empty program fails here with the ENOENT text, before anything is spawned.
  if (program.empty()) return std::unexpected(os_error_text(ENOENT));
  // storage keeps the strings alive while argv points into them. For program "ls" and args {"-l"},
  // argv is {"ls", "-l", nullptr}.
  std::vector<std::string> storage;
  storage.reserve(command.args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return std::unexpected(os_error_text(rc));
  // The child starts with no blocked signals, and with SIGPIPE and SIGCHLD at their defaults,
  // whatever this process has set for them.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  return pid;
}

// Retries waitpid when a signal interrupts it. A child ended by a signal, or a failed waitpid,
// gives nothing.
std::optional<std::uint32_t> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  return std::nullopt;
}

// Reads both pipes to their end at the same time, so that neither child stream can fill up and stall it.
void drain(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
  char buffer[16384];
  while (out.get() >= 0 || err.get() >= 0) {
    // An end that is already closed holds -1; poll skips negative descriptors and leaves their
    // revents at 0.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    // On a poll error other than EINTR, only the bytes read so far are kept; the Fd owners close
    // any ends still open.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Fd* ends[2] = {&out, &err};
    std::string* sinks[2] = {&out_bytes, &err_bytes};
    for (int i = 0; i < 2; ++i) {
      if (ends[i]->get() < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(ends[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
      }
    }
  }
}

}  // namespace

std::filesystem::path system_program(SystemProgram program) {
  // Bare names, so posix_spawnp looks them up on PATH.
  return program == SystemProgram::powershell ? "powershell" : "explorer.exe";
}

std::expected<CapturedOutput, std::string> run_captured(const ProcessCommand& command) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  FileActions actions;
  if (!actions.ok()) return std::unexpected(os_error_text(ENOMEM));
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err->write_end.get(), STDERR_FILENO);

  auto pid = spawn(command, actions.get(), false);
  // The parent drops its write ends whether or not the spawn succeeded. Otherwise a write end
  // stays open here, and drain never sees end of file.
  out->write_end.reset();
  err->write_end.reset();
  if (!pid) return std::unexpected(pid.error());

  CapturedOutput result;
  // Draining comes before waiting. A child blocked on a full pipe would never exit while waitpid
  // waited for it.
  drain(out->read_end, err->read_end, result.stdout_bytes, result.stderr_bytes);
  result.exit_code = wait_for(*pid);
  return result;
}

std::expected<std::optional<std::uint32_t>, std::string> run_inherited(const ProcessCommand& command) {
  // Without file actions the child inherits this process's standard handles.
  auto pid = spawn(command, nullptr, false);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::expected<void, std::string> spawn_detached(const ProcessCommand& command) {
  // A launched application keeps none of our standard handles, so it never holds a pipe of our caller open.
  FileActions actions;
  if (!actions.ok()) return std::unexpected(os_error_text(ENOMEM));
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child gets a session of its own.
  auto pid = spawn(command, actions.get(), true);
  if (!pid) return std::unexpected(pid.error());
  // Nobody waits for the child; this thread only collects its exit status so no zombie stays behind.
  std::thread([child = *pid] { wait_for(child); }).detach();
  return {};
}

}  // namespace pelmo::platform
