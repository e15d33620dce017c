/*
 * Checks an entry against the Windows credential record's limits before any platform backend sees
 * it, so an over-long entry fails the same way on every system. open checks the user and target
 * lengths before building the entry, and set_password checks the secret's UTF-16 size; reading and
 * deleting go straight to the backend.
 */
#include "platform/credential_store.hpp"

#include <utility>

#include "pelmo/deployment.hpp"
#include "support/text.hpp"

namespace pelmo::platform {

namespace {

constexpr std::string_view comment_prefix = "Pelmo assistant session-token store ";
// Fails the build if the fixed comment could exceed its limit.
static_assert(comment_prefix.size() + deployment::version.size() <= credential_comment_limit);
// The longest target name an entry can form: the longest user, a full stop, the service.
static_assert(credential_user_limit + 1 + deployment::application_identifier.size() <= credential_target_limit);

}  // namespace

std::string_view credential_comment() {
  static const std::string comment = std::string(comment_prefix) + std::string(deployment::version);
  return comment;
}

std::string credential_limit_error(std::string_view attribute, std::size_t limit) {
  return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " + std::to_string(limit) + " chars";
}

// target_name_ may use user_ and service_ because they are declared, and so set, before it.
CredentialEntry::CredentialEntry(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)), target_name_(user_ + "." + service_) {}

std::expected<CredentialEntry, std::string> CredentialEntry::open(std::string_view service, std::string_view user) {
  if (user.size() > credential_user_limit) {
    return std::unexpected(credential_limit_error("user", credential_user_limit));
  }
  // The target is user, full stop, service; the user is checked first, so an overlong user reports
  // "user" even when the target would also be too long.
  if (user.size() + 1 + service.size() > credential_target_limit) {
    return std::unexpected(credential_limit_error("target", credential_target_limit));
  }
  return CredentialEntry(std::string(service), std::string(user));
}

std::expected<void, std::string> CredentialEntry::set_password(std::string_view password) const {
  // Two bytes per UTF-16 unit: 1281 ASCII characters make 2562 bytes and are refused.
  if (text::utf16_length(password) * 2 > credential_password_utf16_byte_limit) {
    return std::unexpected(
        credential_limit_error("password encoded as UTF-16", credential_password_utf16_byte_limit));
  }
  return credential_backend::set_password(*this, password);
}

std::expected<std::optional<std::string>, std::string> CredentialEntry::get_password() const {
  return credential_backend::get_password(*this);
}

std::expected<bool, std::string> CredentialEntry::delete_credential() const {
  return credential_backend::delete_credential(*this);
}

}  // namespace pelmo::platform
