/*
 * Creates the unnamed package file and appends to it. create makes a private folder, creates the
 * file inside it, then removes the file's name and the folder before returning, so only the
 * descriptor reaches the data. append writes at the tracked end and grows the size only once every
 * byte is written.
 */
#include "shell/plugins/updater/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/core/format.hpp"

namespace shell::plugins::updater {

std::expected<std::unique_ptr<PackageFile>, std::string> PackageFile::create(
    const std::filesystem::path& parent) {
  std::string pattern = (parent / "zorvane-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))  // 0700
    return std::unexpected(format("cannot create a folder for the update package in {}: {}",
                                  parent.string(), std::strerror(errno)));
  const std::filesystem::path dir = pattern;
  const std::filesystem::path path = dir / "package";
  // O_EXCL and O_NOFOLLOW refuse a file or link that is already at this path.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // errno is saved here because the rmdir below may overwrite it.
  int saved = errno;
  if (fd >= 0 && ::unlink(path.c_str()) != 0) {
    saved = errno;
    ::close(fd);
    fd = -1;
  }
  ::rmdir(dir.c_str());
  if (fd < 0)
    return std::unexpected(
        format("cannot create the update package file: {}", std::strerror(saved)));
  return std::unique_ptr<PackageFile>(new PackageFile(fd));
}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> PackageFile::append(std::string_view bytes, std::uint64_t limit) {
  // bytes.size() is compared first so that limit - bytes.size() cannot wrap. With limit 100 and 90
  // bytes held, 20 more fail because 90 > 80.
  if (bytes.size() > limit || size_ > limit - bytes.size())
    return std::unexpected(format("the update package is larger than {} bytes", limit));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // After a partial write the loop continues at the next offset, and EINTR is retried.
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(format("cannot write the update package: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
  return {};
}

}  // namespace shell::plugins::updater
