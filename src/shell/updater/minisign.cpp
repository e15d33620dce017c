/*
 * Parses minisign public keys and signature files and checks their Ed25519 signatures with
 * OpenSSL. Both parsers accept either the text file or its base64 encoding, drop blank lines,
 * decode each base64 line strictly and copy fixed-size fields out of the decoded bytes.
 * Verification first runs check_envelope, which matches the key ids and checks the global
 * signature over the signature and trusted comment. It then checks the package signature, either
 * over the raw bytes (algorithm "Ed") or over their BLAKE2b-512 digest (algorithm "ED").
 * Blake2b512 keeps its OpenSSL context behind a private State, so OpenSSL stays out of the header.
 */
#include "shell/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "support/text.hpp"

namespace pelmo::shell::updater {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::optional<std::string> base64_decode(std::string_view text) {
  text = text::trim(text);
  // Each group of 4 characters holds 3 bytes, so any other length is rejected before any character
  // is looked at.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  const std::size_t first_pad = text.find('=');
  // Padding must be at most the last two characters and nothing but '='. A '=' before the final
  // two, or any other character after the first '=', fails.
  if (first_pad != std::string_view::npos &&
      (first_pad < text.size() - 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos)) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding as zero bytes, so the padding count is subtracted: 8 characters
  // with one '=' gives written 6, resized to 5.
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  const std::size_t padding = first_pad == std::string_view::npos ? 0 : text.size() - first_pad;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

// The lines of a text file, without their line ends; blank lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The condition uses <= so that a last line without a newline is still read. Kept lines are not
  // trimmed; only a trailing '\r' is removed.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A text that is the base64 encoding of a minisign file is decoded; anything else is used as it is.
std::string unwrap_file(std::string_view text) {
  // A bare key line also decodes as base64, but its bytes do not begin with "untrusted comment:",
  // so it is returned unchanged.
  if (auto decoded = base64_decode(text); decoded && decoded->starts_with(untrusted_prefix)) {
    return *decoded;
  }
  return std::string(text);
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign shows the id as a little-endian 64-bit number in upper-case hexadecimal.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first, so 8 bytes become 16 hex digits with the most
  // significant first.
  for (std::size_t i = id.size(); i-- > 0;) {
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 0xF]);
  }
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                    std::string_view message) {
  // Any OpenSSL failure returns false, so a failed setup reads as a mismatch. Ed25519 needs the
  // one-shot EVP_DigestVerify with no digest type.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// For a prehashed signature, the 64 digest bytes themselves are the signed message.
std::string_view as_text(const Blake2b512Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

struct Checked {
  MinisignPublicKey key;
  MinisignSignature signature;
};

// Parses both texts and checks what does not depend on the package: the key id and the global signature.
std::expected<Checked, std::string> check_envelope(std::string_view public_key, std::string_view signature) {
  auto key = parse_minisign_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_minisign_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  // Key ids are compared before any cryptography, to give a clearer error.
  if (sig->key_id != key->key_id) {
    return std::unexpected("the signature was made with a different key (key id " + key_id_text(sig->key_id) +
                           ", expected " + key_id_text(key->key_id) + ")");
  }
  // The global message is the 64 raw signature bytes followed by the trusted comment, which ties
  // the comment to this signature.
  std::string global_message(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global_message += sig->trusted_comment;
  if (!ed25519_verify(key->key, sig->global_signature, global_message)) {
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  }
  return Checked{*key, std::move(*sig)};
}

const std::string package_refused = "the package does not match its signature";

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  const std::string file = unwrap_file(text);
  std::vector<std::string_view> lines = lines_of(file);
  // The untrusted comment line is optional, but exactly one line must remain.
  if (!lines.empty() && lines.front().starts_with(untrusted_prefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected(std::string("invalid update public key: expected one key line"));
  const auto bytes = base64_decode(lines.front());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
  if (!bytes || bytes->size() != 42) {
    return std::unexpected(std::string("invalid update public key: the key line is not a minisign key"));
  }
  // The key only accepts "Ed"; the same key checks both signature forms.
  if (bytes->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("invalid update public key: unsupported signature algorithm"));
  }
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const std::string file = unwrap_file(text);
  const std::vector<std::string_view> lines = lines_of(file);
  const auto bad = [](std::string_view why) { return std::unexpected("invalid update signature: " + std::string(why)); };
  // Exactly four non-blank lines are needed: untrusted comment, signature, trusted comment and
  // global signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return bad("not a minisign signature file");
  }
  const auto signature = base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!signature || signature->size() != 74) return bad("the signature line is malformed");
  MinisignSignature out;
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return bad("unsupported signature algorithm");
  }
  copy_bytes(out.key_id, std::string_view(*signature).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*signature).substr(10, 64));
  // Since lines are not trimmed, any trailing spaces stay in the comment and are part of the
  // signed global message.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return bad("the global signature is malformed");
  copy_bytes(out.global_signature, *global);
  return out;
}

std::expected<void, std::string> verify_minisign(std::string_view public_key, std::string_view signature,
                                                 std::string_view package) {
  auto checked = check_envelope(public_key, signature);
  if (!checked) return std::unexpected(checked.error());
  bool ok = false;
  // The form chosen comes from the signature's algorithm bytes, not from the caller.
  if (checked->signature.prehashed) {
    Blake2b512 hash;
    hash.update(package);
    const Blake2b512Digest digest = hash.finish();
    ok = ed25519_verify(checked->key.key, checked->signature.signature, as_text(digest));
  } else {
    ok = ed25519_verify(checked->key.key, checked->signature.signature, package);
  }
  if (!ok) return std::unexpected(package_refused);
  return {};
}

std::expected<void, std::string> verify_minisign_digest(std::string_view public_key, std::string_view signature,
                                                        const Blake2b512Digest& package_digest) {
  auto checked = check_envelope(public_key, signature);
  if (!checked) return std::unexpected(checked.error());
  // A legacy signature covers the package bytes themselves, so a digest alone cannot check it.
  if (!checked->signature.prehashed) {
    return std::unexpected(std::string("a legacy signature can only be checked against the whole package"));
  }
  if (!ed25519_verify(checked->key.key, checked->signature.signature, as_text(package_digest))) {
    return std::unexpected(package_refused);
  }
  return {};
}

struct Blake2b512::State {
  // Null when setup failed; update and finish then do nothing.
  EVP_MD_CTX* ctx = nullptr;
};

// Should OpenSSL fail to set the hash up, the digest stays all zeros and no signature matches it.
Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_blake2b512(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
}

// EVP_MD_CTX_free accepts null, so a failed setup needs no special case here.
Blake2b512::~Blake2b512() { EVP_MD_CTX_free(state_->ctx); }

void Blake2b512::update(std::string_view bytes) {
  if (state_->ctx != nullptr) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest digest{};
  unsigned int length = 0;
  // A failed final step zeroes any partial output, so the result is either the full digest or all
  // zeros.
  if (state_->ctx != nullptr && EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1) digest.fill(0);
  return digest;
}

}  // namespace pelmo::shell::updater
