// The platform's secure credential store: one secret text per (service, user) entry.
// Windows keeps it in the Credential Manager, Linux in the Secret Service (libsecret).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::platform {

// Limits of the Windows credential record, checked on every platform before the store is called
// so that an entry behaves the same everywhere. Lengths are UTF-8 bytes unless said otherwise.
inline constexpr std::size_t credential_user_limit = 513;
inline constexpr std::size_t credential_target_limit = 32767;
inline constexpr std::size_t credential_comment_limit = 256;
inline constexpr std::size_t credential_password_utf16_byte_limit = 2560;

// The fixed comment written with each credential: the component that wrote it and its version.
std::string_view credential_comment();

class CredentialEntry {
 public:
  // The entry for `user` under `service`; its target name is "<user>.<service>". Only the limits
  // are checked here: the store itself is not touched.
  static std::expected<CredentialEntry, std::string> open(std::string_view service, std::string_view user);

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }
  const std::string& target_name() const { return target_name_; }

  // Stores `password`, replacing an existing secret of the same entry.
  std::expected<void, std::string> set_password(std::string_view password) const;
  // The stored secret; none when the store holds no such entry.
  std::expected<std::optional<std::string>, std::string> get_password() const;
  // Removes the entry; false when the store held no such entry.
  std::expected<bool, std::string> delete_credential() const;

 private:
  CredentialEntry(std::string service, std::string user);

  std::string service_;
  std::string user_;
  std::string target_name_;
};

// The error text of a length limit, as every backend reports it.
std::string credential_limit_error(std::string_view attribute, std::size_t limit);

// Implemented once per platform (linux/, windows/); called only with an opened entry whose limits hold.
namespace credential_backend {
std::expected<void, std::string> set_password(const CredentialEntry& entry, std::string_view password);
std::expected<std::optional<std::string>, std::string> get_password(const CredentialEntry& entry);
std::expected<bool, std::string> delete_credential(const CredentialEntry& entry);
}  // namespace credential_backend

}  // namespace pelmo::platform
