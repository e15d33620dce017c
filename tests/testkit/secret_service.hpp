// A private D-Bus session bus, optionally with gnome-keyring-daemon serving the Secret Service
// on a fresh, unlocked login keyring: everything lives in one temporary folder, never the user's own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pelmo::testkit {

class SecretServiceSandbox {
 public:
  // keyring: an unlocked login keyring as the default collection; keyring_without_collection: the
  // daemon with no keyring at all (creating one would need a prompt); none: the bare bus.
  enum class Service { keyring, keyring_without_collection, none };

  // Starts the bus (and the keyring daemon); throws std::runtime_error when either cannot start.
  explicit SecretServiceSandbox(Service service = Service::keyring);
  ~SecretServiceSandbox();
  SecretServiceSandbox(const SecretServiceSandbox&) = delete;
  SecretServiceSandbox& operator=(const SecretServiceSandbox&) = delete;

  // Holds the sandbox's home, XDG folders, keyrings and bus socket.
  const std::filesystem::path& root() const { return root_; }
  // The variables a child needs to reach this bus and nothing of the user's session.
  std::map<std::string, std::optional<std::string>> environment() const;
  // Locks the login keyring, as the session's screen lock would.
  void lock_login_keyring() const;
  // Sets environment() in this process, for code under test that runs in-process.
  void export_to_process() const;

 private:
  void stop();

  std::filesystem::path root_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace pelmo::testkit
