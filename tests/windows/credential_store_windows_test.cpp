// The Credential Manager backend, run for real under Wine: what it writes is read back with CredReadW.
#include "platform/credential_store.hpp"
#include "platform/windows/credential_store_windows.hpp"

#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmo::platform {
namespace {

const std::string service = "example.pelmo.launcher";

// Owned copies of a stored credential's fields, so they can still be compared after CredFree has
// released the system's buffer.
struct ReadBack {
  DWORD type = 0;
  DWORD persist = 0;
  DWORD flags = 0;
  std::wstring target;
  std::wstring user;
  std::wstring comment;
  std::vector<BYTE> blob;
};

// Returns std::nullopt when CredReadW finds no generic credential under the target; the tests use
// this to prove that a delete or a refused write left nothing stored.
std::optional<ReadBack> read_back(const std::wstring& target) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return std::nullopt;
  ReadBack out;
  out.type = credential->Type;
  out.persist = credential->Persist;
  out.flags = credential->Flags;
  // Null name fields become empty strings, because constructing a std::wstring from a null pointer
  // is undefined.
  out.target = credential->TargetName != nullptr ? credential->TargetName : L"";
  out.user = credential->UserName != nullptr ? credential->UserName : L"";
  out.comment = credential->Comment != nullptr ? credential->Comment : L"";
  out.blob.assign(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
  // CredFree comes only after every field is copied, since the strings and the blob point into the
  // buffer it releases.
  CredFree(credential);
  return out;
}

// One text for each outcome of a read, so that a wrong one shows what it was.
std::string outcome(const std::expected<std::optional<std::string>, std::string>& read) {
  if (!read) return "error: " + read.error();
  return *read ? "secret: " + **read : "no entry";
}

// For a delete, true means an entry was removed and false that none existed, which is why a second
// delete reads "no entry" rather than an error.
std::string outcome(const std::expected<bool, std::string>& removed) {
  if (!removed) return "error: " + removed.error();
  return *removed ? "deleted" : "no entry";
}

// Writes a raw blob that the program itself never writes.
void write_raw(const std::wstring& target, std::vector<BYTE> blob) {
  // The local copy supplies a mutable buffer, because TargetName in CREDENTIALW is a non-const
  // pointer.
  std::wstring name = target;
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = name.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // ASSERT_TRUE inside a void helper returns only from the helper, not from the calling test;
  // GetLastError is streamed so a failed write shows its code.
  ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
}

TEST(WindowsCredentialStore, SavesReadsBackAndDeletes) {
  auto entry = CredentialEntry::open(service, "Wine.User@example.com");
  ASSERT_TRUE(entry.has_value()) << entry.error();
  // "tök€n" and a character outside the BMP (a surrogate pair).
  const std::string token = "t\xc3\xb6k\xe2\x82\xacn\xf0\x9f\x98\x80";
  // Storing "first" and then the token checks that a second set_password overwrites the existing
  // entry instead of failing on it.
  ASSERT_TRUE(entry->set_password("first").has_value());
  ASSERT_TRUE(entry->set_password(token).has_value());

  const auto stored = read_back(L"Wine.User@example.com.example.pelmo.launcher");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  // The backend must store with enterprise persistence and no flags, whereas write_raw stores with
  // local-machine persistence.
  EXPECT_EQ(stored->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(stored->flags, 0u);
  EXPECT_EQ(stored->target, L"Wine.User@example.com.example.pelmo.launcher");
  EXPECT_EQ(stored->user, L"Wine.User@example.com");
  const std::string_view comment = credential_comment();
  // The expected comment widens each char on its own, which matches only while credential_comment
  // holds ASCII text.
  EXPECT_EQ(stored->comment, std::wstring(comment.begin(), comment.end()));
  const std::vector<BYTE> utf16le = {'t', 0, 0xF6, 0, 'k', 0, 0xAC, 0x20, 'n', 0, 0x3D, 0xD8, 0x00, 0xDE};
  // The blob is the password as UTF-16 little-endian code units with no terminating null unit, the
  // surrogate pair included.
  EXPECT_EQ(stored->blob, utf16le);

  EXPECT_EQ(outcome(entry->get_password()), "secret: " + token);
  EXPECT_EQ(outcome(entry->delete_credential()), "deleted");
  // After the delete, the raw read, get_password and a second delete all find nothing; the second
  // delete reports "no entry", not an error.
  EXPECT_FALSE(read_back(L"Wine.User@example.com.example.pelmo.launcher").has_value());
  EXPECT_EQ(outcome(entry->get_password()), "no entry");
  EXPECT_EQ(outcome(entry->delete_credential()), "no entry");
}

TEST(WindowsCredentialStore, BlobsThatAreNotUtf16Text) {
  // Each blob goes straight through CredWriteW and must be refused on read, since an odd byte
  // count or an unpaired surrogate cannot be converted to text.
  const std::vector<std::pair<std::string, std::vector<BYTE>>> cases = {
      {"odd size", {'a', 0, 'b'}},
      {"lone high surrogate", {'a', 0, 0x00, 0xD8}},
      {"lone low surrogate", {0x00, 0xDC, 'a', 0}},
  };
  auto entry = CredentialEntry::open(service, "raw@example.com");
  ASSERT_TRUE(entry.has_value());
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    // Every case overwrites the same target, so one delete at the end cleans up all three.
    write_raw(L"raw@example.com.example.pelmo.launcher", blob);
    // All three malformed forms give one and the same error text.
    EXPECT_EQ(outcome(entry->get_password()), "error: Data is not UTF-8 encoded");
  }
  EXPECT_EQ(outcome(entry->delete_credential()), "deleted");
}

TEST(WindowsCredentialStore, TokenLimitIsCheckedBeforeWindowsIsCalled) {
  auto entry = CredentialEntry::open(service, "limit@example.com");
  ASSERT_TRUE(entry.has_value());
  // 1281 single-byte characters become 2562 bytes in UTF-16, over the 2560 in the error; 1280
  // become exactly 2560 and are accepted, as the blob size below confirms.
  const auto refused = entry->set_password(std::string(1281, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // Nothing is stored for the refused token, which shows the length check fails before CredWriteW
  // is reached.
  EXPECT_FALSE(read_back(L"limit@example.com.example.pelmo.launcher").has_value());
  ASSERT_TRUE(entry->set_password(std::string(1280, 'x')).has_value());
  EXPECT_EQ(read_back(L"limit@example.com.example.pelmo.launcher")->blob.size(), 2560u);
  EXPECT_EQ(outcome(entry->delete_credential()), "deleted");
}

TEST(WindowsCredentialStore, ErrorTexts) {
  // Codes with a named constant are spelled by that name and others by their decimal number; one
  // code is worded as an access failure, the rest as a storage failure.
  const std::vector<std::pair<unsigned long, std::string>> cases = {
      {87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {1004, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
      {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {5, "Platform secure storage failure: Windows error code 5"},
      {1783, "Platform secure storage failure: Windows error code 1783"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(credential_error_text(code), text) << code;
  }
}

}  // namespace
}  // namespace pelmo::platform
