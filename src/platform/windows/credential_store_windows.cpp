// One generic credential per entry: target name "<user>.<service>", the secret as UTF-16 LE
// without a terminating zero, enterprise persistence.
#include "platform/windows/credential_store_windows.hpp"

#include <windows.h>
#include <wincred.h>

#include <cstdint>
#include <vector>

#include "platform/credential_store.hpp"
#include "support/text.hpp"

namespace pelmo::platform {

namespace {

// Converts UTF-8 to the wide strings that the W-suffixed Credential Manager calls take. Each
// UTF-16 unit is copied into one wchar_t, which is 16 bits on Windows, so the units carry over
// unchanged.
std::wstring wide(std::string_view utf8) {
  const std::u16string units = text::to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

// Gives four codes their symbolic names and any other code its decimal number, e.g. 5 becomes
// "Windows error code 5".
std::string windows_error_detail(unsigned long code) {
  switch (code) {
    case ERROR_INVALID_PARAMETER:
      return "Windows ERROR_INVALID_PARAMETER";
    case ERROR_INVALID_FLAGS:
      return "Windows ERROR_INVALID_FLAGS";
    case ERROR_NO_SUCH_LOGON_SESSION:
      return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case ERROR_BAD_USERNAME:
      return "Windows ERROR_BAD_USERNAME";
    default:
      return "Windows error code " + std::to_string(code);
  }
}

}  // namespace

// Only ERROR_NO_SUCH_LOGON_SESSION gets the "Couldn't access" wording; every other code gets the
// "failure" wording, and both end with the detail text.
std::string credential_error_text(unsigned long code) {
  const std::string detail = windows_error_detail(code);
  if (code == ERROR_NO_SUCH_LOGON_SESSION) {
    return "Couldn't access platform secure storage: " + detail;
  }
  return "Platform secure storage failure: " + detail;
}

namespace credential_backend {

// CredWriteW creates the credential, or replaces the one that has the same target name and type,
// so setting a password twice leaves only the second.
std::expected<void, std::string> set_password(const CredentialEntry& entry, std::string_view password) {
  std::wstring target = wide(entry.target_name());
  std::wstring user = wide(entry.user());
  std::wstring comment = wide(credential_comment());
  std::wstring alias;
  std::vector<BYTE> blob;
  // Each UTF-16 unit is stored low byte first: "é" (U+00E9) becomes the bytes E9 00. get_password
  // pairs the bytes back the same way. An empty password gives an empty blob.
  for (const char16_t unit : text::to_utf16(password)) {
    blob.push_back(static_cast<BYTE>(unit & 0xFF));
    blob.push_back(static_cast<BYTE>(unit >> 8));
  }
  // The struct only points into target, comment, alias, user and blob, so those locals must stay
  // alive until CredWriteW returns.
  CREDENTIALW credential{};
  credential.Flags = 0;
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.Comment = comment.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.AttributeCount = 0;
  credential.Attributes = nullptr;
  credential.TargetAlias = alias.data();
  credential.UserName = user.data();
  if (!CredWriteW(&credential, 0)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) {
      return std::unexpected(std::string("No matching entry found in secure storage"));
    }
    return std::unexpected(credential_error_text(code));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> get_password(const CredentialEntry& entry) {
  const std::wstring target = wide(entry.target_name());
  PCREDENTIALW credential = nullptr;
  // A missing entry is not an error here; it comes back as an empty optional, meaning no password
  // is stored.
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return std::unexpected(credential_error_text(code));
  }
  const DWORD size = credential->CredentialBlobSize;
  std::u16string units;
  const bool even = size % 2 == 0;
  // Bytes are paired low then high, so E9 00 gives U+00E9. An odd size makes even false and skips
  // the loop, and the call then ends in the "not UTF-8" error.
  for (DWORD i = 0; even && i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(credential->CredentialBlob[i] | (credential->CredentialBlob[i + 1] << 8)));
  }
  // The blob belongs to the system and is freed here, after its bytes are copied into units and
  // before they are converted.
  CredFree(credential);
  std::optional<std::string> secret = even ? text::from_utf16(units) : std::nullopt;
  if (!secret) {
    return std::unexpected(std::string("Data is not UTF-8 encoded"));
  }
  return secret;
}

// Returns true when the entry was deleted, false when no entry has that target, and the error text
// otherwise.
std::expected<bool, std::string> delete_credential(const CredentialEntry& entry) {
  const std::wstring target = wide(entry.target_name());
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) {
      return false;
    }
    return std::unexpected(credential_error_text(code));
  }
  return true;
}

}  // namespace credential_backend

}  // namespace pelmo::platform
