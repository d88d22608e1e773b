#pragma once
// A downloaded update package on disk: a file that has no name. It is made anew (O_EXCL, 0600)
// in a folder of its own only this user can enter (0700), and both names go at once, so nobody
// else can open it and nothing is left on disk however the process ends (exit, signal, crash):
// the space goes with the last descriptor.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace shell::plugins::updater {

class PackageFile {
 public:
  // A new empty file under `parent`.
  static std::expected<std::unique_ptr<PackageFile>, std::string> create(
      const std::filesystem::path& parent);
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Appends; fails (and writes nothing) past `limit` bytes in all.
  std::expected<void, std::string> append(std::string_view bytes, std::uint64_t limit);

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  explicit PackageFile(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace shell::plugins::updater
