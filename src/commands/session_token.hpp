// The page's session-token store: one remembered token per account in the credential store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace pelmo::commands {

// The credential-store entry of a trimmed, non-blank account under the application identifier.
std::expected<platform::CredentialEntry, std::string> credential_entry(std::string_view account);

std::expected<void, std::string> save_assistant_token(std::string_view account, std::string_view token);
// The stored token, trimmed; none when the account has no token or only a blank one.
std::expected<std::optional<std::string>, std::string> load_assistant_session(std::string_view account);
// Succeeds whether or not a token was stored.
std::expected<void, std::string> clear_assistant_session(std::string_view account);

}  // namespace pelmo::commands
