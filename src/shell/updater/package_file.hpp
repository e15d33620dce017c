// A downloaded update package on disk: written as it arrives into a folder of its own that only
// the user can enter, then sealed, checked against its signature and started from there. The
// folders are held open and the file is worked on through them, never again by its path, except
// for the start. The package is never held in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace pelmo::shell::updater {

class PackageFile {
 public:
  // Makes a fresh folder "pelmo-update-XXXXXX" in the user's temporary folder, with the file
  // `file_name` (a plain name) in it open for writing. A temporary folder that another user could
  // replace, or one below such a folder or reached through such a link, is refused.
  static std::expected<std::unique_ptr<PackageFile>, std::string> create(std::string_view file_name);

  // Removes the file and its folder, unless the package was kept.
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // The file's path, for the program that starts it. Only the user and root can make it lead
  // elsewhere: no other account can replace the temporary folder or any folder or link above it,
  // and the package's own folder is the user's alone.
  const std::filesystem::path& path() const { return path_; }

  std::expected<void, std::string> write(std::string_view bytes);

  // Writes a body as it arrives: `read` fills the buffer with the next bytes (0 at the end) and
  // `on_piece` hears of each piece once written. A body that runs past its stated length is
  // refused at the first piece too many, which is not written.
  using BodyReader = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;
  std::expected<void, std::string> receive(std::optional<std::uint64_t> stated_length, const BodyReader& read,
                                           const std::function<void(std::size_t)>& on_piece);

  // Closes the file and leaves it readable and runnable by the user, writable by no one: after
  // this nothing of ours changes what gets checked and started. The file stays open for reading:
  // what verify checks is the file sealed.
  std::expected<void, std::string> seal();

  // Checks the sealed file against a minisign signature where it lies: a prehashed signature over
  // the file's BLAKE2b-512 digest, read in blocks; a legacy one, which signs the whole file, over a
  // read-only mapping of it, whose pages the system can drop and read again from the file rather
  // than hold in the program's own memory.
  std::expected<void, std::string> verify(std::string_view public_key, std::string_view signature) const;

  // The folder stays when this goes: an installer runs from it.
  void keep() { kept_ = true; }

 private:
  PackageFile(platform::Folder temporary, platform::Folder folder, std::filesystem::path name,
              platform::WritableFile file);

  platform::Folder temporary_;  // the temporary folder, as checked
  platform::Folder folder_;     // the package's own folder in it
  std::filesystem::path name_;  // the file's name in its folder
  std::filesystem::path path_;
  platform::WritableFile file_;
  std::optional<platform::ReadableFile> sealed_;
  std::atomic<bool> kept_ = false;
};

}  // namespace pelmo::shell::updater
