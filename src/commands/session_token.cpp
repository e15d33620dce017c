/*
 * Stores, reads and removes one assistant token per account in the platform credential store,
 * under the application identifier and the trimmed account. Every command trims the account first
 * and rejects a blank one before opening the entry. Saving also trims the token and requires it.
 * Loading treats a missing or blank stored secret as no token.
 */
#include "commands/session_token.hpp"

#include "pelmo/deployment.hpp"
#include "support/text.hpp"

namespace pelmo::commands {

namespace {

}  // namespace

// This function does not trim or check the account itself; callers in this file pass it already
// trimmed and non-empty.
std::expected<platform::CredentialEntry, std::string> credential_entry(std::string_view account) {
  return platform::CredentialEntry::open(deployment::application_identifier, account);
}

namespace {

// The entry of the trimmed account, for the commands that take the account alone.
std::expected<platform::CredentialEntry, std::string> required_account_entry(std::string_view account) {
  const std::string_view trimmed_account = text::trim(account);
  if (trimmed_account.empty()) {
    return std::unexpected(std::string("account is required"));
  }
  return credential_entry(trimmed_account);
}

}  // namespace

std::expected<void, std::string> save_assistant_token(std::string_view account, std::string_view token) {
  // Both values are trimmed, so " alice " and "alice" open the same entry, and a token of only
  // spaces is refused instead of stored.
  const std::string_view trimmed_account = text::trim(account);
  const std::string_view trimmed_token = text::trim(token);
  if (trimmed_account.empty() || trimmed_token.empty()) {
    return std::unexpected(std::string("account and token are required"));
  }
  auto entry = credential_entry(trimmed_account);
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  return entry->set_password(trimmed_token);
}

std::expected<std::optional<std::string>, std::string> load_assistant_session(std::string_view account) {
  auto entry = required_account_entry(account);
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  auto secret = entry->get_password();
  if (!secret) {
    return std::unexpected(std::move(secret.error()));
  }
  // The read succeeded but found no secret, so the result is an empty optional instead of an
  // error.
  if (!*secret) {
    return std::optional<std::string>();
  }
  // A stored secret of only whitespace counts as no token, the same rule that save applies before
  // writing.
  const std::string_view token = text::trim(**secret);
  if (token.empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(token));
}

std::expected<void, std::string> clear_assistant_session(std::string_view account) {
  auto entry = required_account_entry(account);
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  auto removed = entry->delete_credential();
  if (!removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return {};
}

}  // namespace pelmo::commands
