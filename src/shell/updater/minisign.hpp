// Verification of minisign signatures (Ed25519; the legacy form over the file itself and the
// prehashed form over its BLAKE2b-512 digest), as the updater checks a downloaded package.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pelmo::shell::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// Accepts the key line alone, a whole public-key file, or the base64 encoding of such a file.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Accepts a signature file or the base64 encoding of one (the form an update manifest carries).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks the package, the key id and the global signature over the signature and the trusted comment.
std::expected<void, std::string> verify_minisign(std::string_view public_key, std::string_view signature,
                                                 std::string_view package);

// The same check from the package's BLAKE2b-512 digest, for a package hashed while it streams in.
// Only a prehashed signature can be checked this way.
std::expected<void, std::string> verify_minisign_digest(std::string_view public_key, std::string_view signature,
                                                        const Blake2b512Digest& package_digest);

// BLAKE2b-512 of data that arrives in pieces.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::string_view bytes);
  Blake2b512Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelmo::shell::updater
