#pragma once
// A downloaded update package on disk: a file made anew (O_EXCL), readable and writable by this
// user only (0600), in a folder of its own only this user can enter (0700). Both go with the
// object, so a refused or replaced package leaves nothing behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace shell::plugins::updater {

class PackageFile {
 public:
  // A new empty file in a new private folder under `parent`.
  static std::expected<std::unique_ptr<PackageFile>, std::string> create(
      const std::filesystem::path& parent);
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Appends; fails (and writes nothing) past `limit` bytes in all.
  std::expected<void, std::string> append(std::string_view bytes, std::uint64_t limit);

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  PackageFile(std::filesystem::path dir, std::filesystem::path path, int fd)
      : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}

  std::filesystem::path dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace shell::plugins::updater
