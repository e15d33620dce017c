// Signatures made here by Debian's minisign, checked by the updater's verifier.
#include "shell/updater/minisign.hpp"
#include "shell/updater/package_file.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pelmo/deployment.hpp"
#include "testkit/child_process.hpp"
#include "testkit/fake_programs.hpp"

namespace pelmo::shell::updater {
namespace {

namespace fs = std::filesystem;

// EVP_EncodeBlock writes 4 characters for every 3 input bytes plus a closing NUL. For example, 10
// bytes need 4*4=16 characters plus 1. The function returns the length without the NUL, and the
// resize trims it off.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Writes in binary mode so that no line-end translation changes the bytes being signed.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Splits on '\n' without producing a trailing empty element. For example, "a\nb\n" gives
// {"a","b"}, "a\n\nb" gives {"a","","b"}, and empty text gives no lines. Any '\r' stays in the
// line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Puts back a '\n' after every part, so join(lines(x)) rebuilds x when x ends in one newline.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p + "\n";
  return out;
}

// A throw-away key pair made by minisign in a temporary folder.
class MinisignKeys {
 public:
  // -W makes the secret key without a password, so signing runs without a prompt. Any failure
  // throws, which stops the test.
  MinisignKeys() {
    const auto made = testkit::run_child({"minisign", "-G", "-W", "-p", public_path().string(), "-s",
                                          secret_path().string()});
    if (made.exit_code != 0) throw std::runtime_error("minisign -G failed: " + made.err);
    public_file_ = testkit::read_file(public_path());
  }

  // The public-key file: its comment line and its key line.
  const std::string& public_file() const { return public_file_; }
  std::string key_line() const { return lines(public_file_).at(1); }

  // Signs `package` (legacy or prehashed) with `trusted_comment`; answers the signature file's text.
  std::string sign(std::string_view package, bool legacy, const std::string& trusted_comment = "timestamp:1 file:p") {
    // Each signing uses a new numbered file so that earlier signatures, written next to their
    // package, are not overwritten.
    const fs::path file = dir_.path() / ("package-" + std::to_string(count_++));
    write_file(file, package);
    std::vector<std::string> argv = {"minisign", "-S", "-s", secret_path().string(), "-m", file.string(),
                                     "-t", trusted_comment};
    // Inserting at position 2 puts -l right after -S, which asks minisign for a legacy signature.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    const auto signed_run = testkit::run_child(argv);
    if (signed_run.exit_code != 0) throw std::runtime_error("minisign -S failed: " + signed_run.err);
    // minisign writes the signature next to the signed file, under the same name with .minisig
    // appended.
    return testkit::read_file(file.string() + ".minisig");
  }

 private:
  fs::path public_path() const { return dir_.path() / "key.pub"; }
  fs::path secret_path() const { return dir_.path() / "key.sec"; }

  testkit::TempDir dir_;
  std::string public_file_;
  int count_ = 0;
};

// The byte count 24 keeps the embedded zero byte and the high bytes of the literal. With the
// padding, the package is 100024 bytes.
const std::string package = std::string("MZ\x90\x00 installer bytes \xff\xfe", 24) + std::string(100000, 'p');

// Folds success into "ok" so that each expectation compares a single string, and a failure shows
// its message.
std::string outcome(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

TEST(Minisign, VerifiesLegacyAndPrehashedSignaturesInEveryForm) {
  MinisignKeys keys;
  for (const bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = keys.sign(package, legacy);
    const auto parsed = parse_minisign_signature(signature);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:p");
    // Three key forms (the bare key line, the whole public file, and that file in base64) times
    // two signature forms (raw and base64) gives six checks for each signature format.
    for (const std::string& key : {keys.key_line(), keys.public_file(), base64(keys.public_file())}) {
      EXPECT_EQ(outcome(verify_minisign(key, signature, package)), "ok") << key;
      EXPECT_EQ(outcome(verify_minisign(key, base64(signature), package)), "ok") << key;
    }
  }
}

TEST(Minisign, StreamedDigestServesPrehashedSignaturesOnly) {
  MinisignKeys keys;
  Blake2b512 hash;
  // With 4096-byte pieces, 100024 bytes take 25 updates, and the last one carries 1720 bytes.
  for (std::size_t at = 0; at < package.size(); at += 4096) hash.update(std::string_view(package).substr(at, 4096));
  const Blake2b512Digest digest = hash.finish();
  EXPECT_EQ(outcome(verify_minisign_digest(keys.key_line(), keys.sign(package, false), digest)), "ok");
  // A legacy signature covers the raw bytes, not a digest, so a digest alone cannot check it.
  EXPECT_EQ(outcome(verify_minisign_digest(keys.key_line(), keys.sign(package, true), digest)),
            "a legacy signature can only be checked against the whole package");
  Blake2b512Digest other = digest;
  // Flipping one bit of the digest must be enough for the prehashed check to fail.
  other[0] ^= 1;
  EXPECT_EQ(outcome(verify_minisign_digest(keys.key_line(), keys.sign(package, false), other)),
            "the package does not match its signature");
}

TEST(Minisign, RefusesTamperedPackages) {
  MinisignKeys keys;
  std::string flipped = package;
  flipped[5000] ^= 0x01;
  // Each changed package is checked against a signature of the original, in both formats.
  const std::vector<std::pair<const char*, std::string>> tampered = {
      {"one bit flipped", flipped},
      {"a byte appended", package + "x"},
      {"last byte cut", package.substr(0, package.size() - 1)},
      {"empty", ""},
  };
  for (const bool legacy : {true, false}) {
    const std::string signature = keys.sign(package, legacy);
    for (const auto& [name, bytes] : tampered) {
      EXPECT_EQ(outcome(verify_minisign(keys.key_line(), signature, bytes)), "the package does not match its signature")
          << name << (legacy ? " legacy" : " prehashed");
    }
  }
}

TEST(Minisign, RefusesOtherKeysAndAlteredTrustedComments) {
  MinisignKeys keys;
  MinisignKeys other;
  const std::string signature = keys.sign(package, false, "timestamp:1 file:pelmo-setup.exe");

  const std::string wrong = outcome(verify_minisign(other.key_line(), signature, package));
  // The signature's key id differs from the other key's, so the mismatch is reported before any
  // cryptographic check.
  EXPECT_TRUE(wrong.starts_with("the signature was made with a different key (key id ")) << wrong;

  // Another key that claims the signer's key id: the signatures themselves must fail.
  auto signer = parse_minisign_public_key(keys.key_line());
  auto impostor = parse_minisign_public_key(other.key_line());
  ASSERT_TRUE(signer && impostor);
  // This is a key record carrying the signer's 8-byte key id with the other key's 32 key bytes, 42
  // bytes in all. It passes the key-id check, so only the signature check can refuse it.
  std::string impostor_bytes = "Ed";
  impostor_bytes.append(reinterpret_cast<const char*>(signer->key_id.data()), 8);
  impostor_bytes.append(reinterpret_cast<const char*>(impostor->key.data()), 32);
  // The expected text pins that this failure is reported as the trusted comment's, not as a
  // package mismatch.
  EXPECT_EQ(outcome(verify_minisign(base64(impostor_bytes), signature, package)),
            "the signature's trusted comment does not verify");

  std::vector<std::string> parts = lines(signature);
  parts.at(2) = "trusted comment: timestamp:1 file:evil.exe";
  EXPECT_EQ(outcome(verify_minisign(keys.key_line(), join(parts), package)),
            "the signature's trusted comment does not verify");
}

TEST(Minisign, MalformedKeysAndSignaturesAreErrors) {
  MinisignKeys keys;
  const std::string signature = keys.sign(package, true);
  const std::vector<std::string> sig_lines = lines(signature);

  const std::vector<std::pair<std::string, std::string>> bad_keys = {
      {"", "invalid update public key: expected one key line"},
      {"not base64 at all!", "invalid update public key: the key line is not a minisign key"},
      {keys.key_line().substr(0, 40), "invalid update public key: the key line is not a minisign key"},
      {base64("Xx" + std::string(40, 'k')), "invalid update public key: unsupported signature algorithm"},
      {keys.public_file() + keys.key_line() + "\n", "invalid update public key: expected one key line"},
  };
  for (const auto& [key, error] : bad_keys) {
    EXPECT_EQ(outcome(verify_minisign(key, signature, package)), error) << key;
  }

  std::vector<std::string> short_sig = sig_lines;
  // Cutting the signature line to 40 characters leaves too few bytes.
  short_sig[1] = short_sig[1].substr(0, 40);
  std::vector<std::string> bad_algorithm = sig_lines;
  // 74 bytes match the length of a signature line, but the algorithm tag is unknown.
  std::string raw = base64("EE" + std::string(72, 's'));
  bad_algorithm[1] = raw;
  std::vector<std::string> short_global = sig_lines;
  // The global signature here is 63 bytes, one short of the 64 it needs.
  short_global[3] = base64(std::string(63, 'g'));
  std::vector<std::string> no_trusted = sig_lines;
  // Without the "trusted comment: " prefix, the text is not taken as a signature file at all.
  no_trusted[2] = "comment: x";
  const std::vector<std::pair<std::string, std::string>> bad_signatures = {
      {"", "invalid update signature: not a minisign signature file"},
      {join({sig_lines[0], sig_lines[1]}), "invalid update signature: not a minisign signature file"},
      {join(no_trusted), "invalid update signature: not a minisign signature file"},
      {join(short_sig), "invalid update signature: the signature line is malformed"},
      {join(bad_algorithm), "invalid update signature: unsupported signature algorithm"},
      {join(short_global), "invalid update signature: the global signature is malformed"},
      {base64("garbage"), "invalid update signature: not a minisign signature file"},
  };
  for (const auto& [sig, error] : bad_signatures) {
    EXPECT_EQ(outcome(verify_minisign(keys.key_line(), sig, package)), error) << sig;
  }
}

TEST(Minisign, SignatureFilesWithWindowsLineEnds) {
  MinisignKeys keys;
  std::string crlf;
  // Rebuilds the signature file with CRLF line ends, which must verify exactly as LF ends do.
  for (const auto& line : lines(keys.sign(package, false))) crlf += line + "\r\n";
  EXPECT_EQ(outcome(verify_minisign(keys.key_line(), crlf, package)), "ok");
}

// A package written the way the updater writes one, in a private folder under TMPDIR.
class UpdatePackageFile : public ::testing::Test {
 protected:
  // Members are built in declaration order, so temp_ exists before tmpdir_ points TMPDIR at it.
  // They are destroyed in reverse, so TMPDIR is restored before the folder is removed.
  MinisignKeys keys_;
  testkit::TempDir temp_;
  testkit::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};

  // Writes in 4096-byte pieces and seals, like the updater. Any failure throws so that a broken
  // setup is not mistaken for a verification result.
  std::unique_ptr<PackageFile> written(std::string_view bytes) {
    auto file = PackageFile::create("pelmo-setup.exe");
    if (!file) throw std::runtime_error(file.error());
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
      if (!(*file)->write(bytes.substr(at, 4096))) throw std::runtime_error("write failed");
    }
    if (auto sealed = (*file)->seal(); !sealed) throw std::runtime_error(sealed.error());
    return std::move(*file);
  }
};

TEST_F(UpdatePackageFile, ChecksBothSignatureFormsOverTheFileOnDisk) {
  for (const bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = keys_.sign(package, legacy);
    // Each written(...) call makes a fresh file in its own folder, and that folder goes away when
    // the returned pointer dies at the end of the statement.
    EXPECT_EQ(outcome(written(package)->verify(keys_.key_line(), signature)), "ok");
    std::string flipped = package;
    flipped[70000] ^= 0x01;
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"one bit flipped", flipped}, {"a byte appended", package + "x"}, {"empty", ""}};
    for (const auto& [name, bytes] : refused) {
      EXPECT_EQ(outcome(written(bytes)->verify(keys_.key_line(), signature)), "the package does not match its signature")
          << name;
    }
    // An empty package signed as empty must verify, so zero length is not treated as an error.
    EXPECT_EQ(outcome(written("")->verify(keys_.key_line(), keys_.sign("", legacy))), "ok") << "an empty package";

    // What is checked is the file as it lies on disk, not the bytes that were written to it.
    auto changed = written(package);
    // A sealed file is owner read and execute only, so write permission has to be added before it
    // can be opened for writing.
    fs::permissions(changed->path(), fs::perms::owner_write, fs::perm_options::add);
    {
      std::fstream file(changed->path(), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(100);
      // The package's byte 100 is 'p' (24 leading bytes, then padding), so writing '!' there
      // really changes the content. The inner scope closes the stream so the change is on disk
      // before verification.
      file.put('!');
    }
    EXPECT_EQ(outcome(changed->verify(keys_.key_line(), signature)), "the package does not match its signature");
    EXPECT_EQ(outcome(written(package)->verify(keys_.key_line(), "not a signature")),
              "invalid update signature: not a minisign signature file");
  }
}

TEST_F(UpdatePackageFile, LivesInAPrivateFolderThatGoesWithItUnlessKept) {
  auto file = written(package);
  const fs::path folder = file->path().parent_path();
  // The private folder sits directly under TMPDIR, and the file keeps the name it was given.
  EXPECT_EQ(folder.parent_path(), temp_.path());
  EXPECT_TRUE(folder.filename().string().starts_with("pelmo-update-")) << folder;
  EXPECT_EQ(file->path().filename(), "pelmo-setup.exe");
  // The folder is owner-only (0700). The sealed file is 0500: runnable by its owner and writable
  // by nobody.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file->path()).permissions(), fs::perms::owner_read | fs::perms::owner_exec)
      << "sealed: runnable, and writable by no one";
  EXPECT_EQ(testkit::read_file(file->path()), package);

  auto second = written(package);
  EXPECT_NE(second->path().parent_path(), folder) << "every download has a folder of its own";
  file.reset();
  // Dropping the first file removes its whole folder.
  EXPECT_FALSE(fs::exists(folder));
  const fs::path kept = second->path();
  second->keep();
  second.reset();
  EXPECT_EQ(testkit::read_file(kept), package) << "a kept package stays for its installer";
  // Only the kept package's folder is left, which also shows the first folder left nothing behind.
  EXPECT_EQ(::testkit::names_in(temp_.path()), std::vector<std::string>{kept.parent_path().filename().string()});
}

// The package is written, sealed, checked and removed in the folder made for it, even when the
// temporary folder's name comes to mean another folder, holding a package of the same name, in
// the meantime.
TEST_F(UpdatePackageFile, IsWorkedOnInTheFolderMadeForItWhateverItsPathComesToMean) {
  const fs::path checked = temp_.path() / "tmp", moved = temp_.path() / "moved";
  fs::create_directory(checked);
  // This overrides the fixture's TMPDIR for the test and is destroyed before the fixture's own
  // value, which it restores.
  testkit::ScopedEnv tmpdir("TMPDIR", checked.string());
  auto file = PackageFile::create("pelmo-setup.exe");
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE((*file)->write(package));
  const fs::path made = (*file)->path().parent_path();
  // After the rename, the original folder lives under moved, and a new folder at the old path
  // holds a planted file with the same name.
  fs::rename(checked, moved);
  fs::create_directories(made);
  write_file(made / "pelmo-setup.exe", "planted");
  ::chmod((made / "pelmo-setup.exe").c_str(), 0644);

  // Sealing, verifying and removing must act on the folder that was made, not on whatever the old
  // path now names.
  ASSERT_TRUE((*file)->seal());
  EXPECT_EQ(outcome((*file)->verify(keys_.key_line(), keys_.sign(package, false))), "ok");
  const fs::path written = moved / made.filename() / "pelmo-setup.exe";
  EXPECT_EQ(testkit::read_file(written), package);
  EXPECT_EQ(fs::status(written).permissions(), fs::perms::owner_read | fs::perms::owner_exec);
  // The planted file keeps its 0644 mode, so sealing never touched it.
  EXPECT_EQ(fs::status(made / "pelmo-setup.exe").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  file->reset();
  EXPECT_FALSE(fs::exists(moved / made.filename()));
  EXPECT_EQ(testkit::read_file(made / "pelmo-setup.exe"), "planted");
}

// A body read in pieces as the HTTP client hands them on, from a scripted list.
PackageFile::BodyReader pieces(std::vector<std::string> parts) {
  // The list is shared so that every copy of the reader uses up the same pieces.
  auto left = std::make_shared<std::vector<std::string>>(std::move(parts));
  return [left](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    // Returning 0 signals the end of the body.
    if (left->empty()) return 0;
    std::string part = std::move(left->front());
    left->erase(left->begin());
    // A "!" piece stands for a read that fails with the given message.
    if (part == "!") return std::unexpected(std::string("Failure when receiving data from the peer"));
    std::copy(part.begin(), part.end(), buffer.begin());
    return part.size();
  };
}

TEST_F(UpdatePackageFile, ABodyLongerThanItsStatedLengthIsRefusedAtThePieceTooMany) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> stated;
    std::vector<std::string> body;
    std::string outcome;
    std::string on_disk;  // what was written before it ended
  };
  // With a stated length of 10, pieces of 5 and 6 bytes would reach 11, so the second piece is
  // refused whole and only "01234" is on disk. An exact 10-byte piece followed by "x" keeps all 10
  // bytes.
  const Case cases[] = {
      {"as long as stated", 10, {"01234", "56789"}, "ok", "0123456789"},
      {"no length stated", std::nullopt, {"01234", "56789", "abc"}, "ok", "0123456789abc"},
      {"one byte too many", 10, {"01234", "56789a"}, "the update package is longer than its stated length of 10 bytes",
       "01234"},
      {"more after the stated end", 10, {"0123456789", "x"},
       "the update package is longer than its stated length of 10 bytes", "0123456789"},
      {"a failed read", 10, {"01234", "!"}, "Failure when receiving data from the peer", "01234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = PackageFile::create("pelmo-setup.exe");
    ASSERT_TRUE(file) << file.error();
    std::vector<std::size_t> reported;
    // The callback receives the size of each piece written, so the sizes it reports must add up to
    // what is on disk, for example 5 in the refused cases.
    const auto received = (*file)->receive(c.stated, pieces(c.body), [&](std::size_t n) { reported.push_back(n); });
    EXPECT_EQ(outcome(received), c.outcome);
    // Sealing must still succeed after a refused or failed receive so that the partial file can be
    // inspected.
    ASSERT_TRUE((*file)->seal());
    EXPECT_EQ(testkit::read_file((*file)->path()), c.on_disk);
    std::size_t reported_total = 0;
    for (const auto n : reported) reported_total += n;
    EXPECT_EQ(reported_total, c.on_disk.size()) << "only pieces written are reported";
  }
}

// The package's folder is private only where no other user can rename it and put theirs there.
TEST(UpdatePackageFolder, IsRefusedInATemporaryFolderAnotherUserCanReplaceThingsIn) {
  // The folders are made as root, so an ordinary user stands for "another user".
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account needs root";
  testkit::TempDir temp;
  // 0777 lets anyone rename or replace entries. 01777 adds the sticky bit, which limits that to
  // each entry's owner, and that folder is accepted.
  const std::pair<fs::path, mode_t> folders[] = {{temp.path() / "open", 0777}, {temp.path() / "shared", 01777}};
  for (const auto& [folder, mode] : folders) {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
  }
  {
    testkit::ScopedEnv tmpdir("TMPDIR", (temp.path() / "open").string());
    const auto refused = PackageFile::create("package.sh");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused the folder " + (temp.path() / "open").string() + ": another user can replace it");
    // A refused folder gets nothing created in it.
    EXPECT_EQ(::testkit::names_in(temp.path() / "open"), std::vector<std::string>{});
  }
  testkit::ScopedEnv tmpdir("TMPDIR", (temp.path() / "shared").string());
  const auto made = PackageFile::create("package.sh");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)->path().parent_path().parent_path(), temp.path() / "shared");
}

TEST(Minisign, TheBuildsUpdateKeyIsAMinisignKey) {
  // The update key built into the program must parse as a minisign public key.
  const auto key = parse_minisign_public_key(pelmo::deployment::update_public_key);
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error());
}

}  // namespace
}  // namespace pelmo::shell::updater
