/*
 * Runs a private dbus-daemon, and optionally gnome-keyring-daemon, inside one mkdtemp folder, and
 * gives tests the environment that points child processes at them. The constructor spawns the bus
 * and reads its address from a pipe, then starts the keyring and polls the bus until the Secret
 * Service name has an owner. stop() ends the keyring before the bus and deletes the folder. The
 * destructor calls it, and so does the constructor before throwing when the bus prints no address
 * or the keyring does not come up.
 */
#include "testkit/secret_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testkit/child_process.hpp"

namespace pelmo::testkit {

namespace {

namespace fs = std::filesystem;

// Starts `argv` with stdin on a pipe handed back to the caller, and stdout on one too when
// `child_stdout` is given (else in `log`, beside stderr).
pid_t spawn_piped(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& log,
                  int& child_stdin, int* child_stdout) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  // Actions run in order: the log opens on fd 2 before fd 2 is copied to 1, so without a stdout
  // pipe both streams share the log.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (child_stdout != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  std::vector<std::string> arg_texts = argv;
  const std::vector<char*> args = null_terminated(arg_texts);
  std::vector<std::string> env_texts = merged_environment(env);
  const std::vector<char*> envp = null_terminated(env_texts);
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0]; the child's pipe ends are closed here on success and
  // failure alike.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  child_stdin = in_pipe[1];
  if (child_stdout != nullptr) {
    *child_stdout = out_pipe[0];
  } else {
    // The unused stdout pipe is created anyway and closed here.
    close(out_pipe[0]);
  }
  return pid;
}

// Reads one byte at a time, so nothing past the newline is taken from the pipe; end of stream
// gives what was read so far, possibly nothing.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void end_process(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Reset so that a second stop() does nothing for this process.
    pid = -1;
  }
}

std::string random_password() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 24; ++i) out.push_back(static_cast<char>('a' + device() % 26));
  return out;
}

}  // namespace

SecretServiceSandbox::SecretServiceSandbox(Service service) {
  std::string pattern = (fs::temp_directory_path() / "pelmo-secret-service-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* dir : {"home", "data", "config", "cache", "runtime"}) {
    fs::create_directory(root_ / dir);
    // Each folder is made owner-only (0700), as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    fs::permissions(root_ / dir, fs::perms::owner_all, fs::perm_options::replace);
  }

  // A bus of our own with no service directories: nothing is started on demand behind the test's back.
  const fs::path config = root_ / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (root_ / "bus").string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int bus_in = -1, bus_out = -1;
  bus_pid_ = spawn_piped({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                         environment(), root_ / "dbus.log", bus_in, &bus_out);
  // Nothing is sent to the bus daemon, so its stdin pipe is closed at once.
  close(bus_in);
  // --print-address=1 writes the address as a line on fd 1, which is the pipe; an empty line means
  // the daemon ended first.
  bus_address_ = read_line(bus_out);
  close(bus_out);
  if (bus_address_.empty()) {
    // The destructor does not run when a constructor throws, so stop() is called here by hand.
    stop();
    throw std::runtime_error("dbus-daemon did not start");
  }
  if (service == Service::none) return;

  // keyring_without_collection starts the daemon without --unlock, so no login keyring is created.
  const bool with_login = service == Service::keyring;
  std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (with_login) argv.push_back("--unlock");
  int keyring_in = -1;
  keyring_pid_ = spawn_piped(argv, environment(), root_ / "keyring.log", keyring_in, nullptr);
  if (with_login) {
    // --unlock reads the new login keyring's password from stdin until it closes.
    const std::string password = random_password();
    [[maybe_unused]] const ssize_t written = write(keyring_in, password.data(), password.size());
  }
  close(keyring_in);

  // Polls every 50 ms for up to 20 s, until the secrets name has an owner and, with a login
  // keyring, its file exists under XDG_DATA_HOME.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    const ChildResult owner = run_child({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                         "string:org.freedesktop.secrets"},
                                        environment());
    if (owner.out.find("boolean true") != std::string::npos &&
        (!with_login || fs::exists(root_ / "data/keyrings/login.keyring"))) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("gnome-keyring-daemon did not come up on the private bus");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SecretServiceSandbox::~SecretServiceSandbox() { stop(); }

void SecretServiceSandbox::lock_login_keyring() const {
  const ChildResult locked = run_child({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                        "array:objpath:/org/freedesktop/secrets/collection/login"},
                                       environment());
  // The Lock reply lists the objects it locked, so the collection's path in the output means
  // success.
  if (locked.out.find("/org/freedesktop/secrets/collection/login") == std::string::npos) {
    throw std::runtime_error("could not lock the login keyring: " + locked.err);
  }
}

void SecretServiceSandbox::stop() {
  end_process(keyring_pid_);
  end_process(bus_pid_);
  std::error_code ignored;
  // Errors are ignored, so stop() also works on a sandbox that was only partly built.
  fs::remove_all(root_, ignored);
}

// The last three variables map to none, which keeps the user's display and keyring control out of
// the child's view.
EnvChanges SecretServiceSandbox::environment() const {
  return {
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GNOME_KEYRING_CONTROL", std::nullopt},
  };
}

}  // namespace pelmo::testkit
