/*
 * Reads a whole file named by a path that must stay under base. The path is checked as text first,
 * then opened one folder at a time from a descriptor of base with O_NOFOLLOW, so a symbolic link
 * below base makes the read fail. Finally the file is read into memory within max_size. Fd closes
 * each descriptor as the walk moves on or returns.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "shell/core/format.hpp"
#include "shell/plugins/image_plugin.hpp"

namespace shell::plugins {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string why(int err) {
  if (err == ELOOP || err == ENOTDIR) return "a symbolic link or not a folder on the way";
  if (err == ENOENT) return "no such file";
  return std::strerror(err);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_inside(const std::string& base,
                                                                  std::string_view path,
                                                                  std::size_t max_size) {
  auto refused = [&](std::string_view reason) {
    return std::unexpected(
        format("the path must lie inside the application's data directory: {} ({})", path, reason));
  };
  std::string_view rest = path;
  // An absolute path must begin with base and a separator: with base "/d", "/d/x/y" leaves "x/y"
  // while "/dx/y" is refused; a relative path is taken from base.
  if (rest.starts_with('/')) {
    const std::string prefix = base + "/";
    if (!rest.starts_with(prefix)) return refused("an absolute path elsewhere");
    rest.remove_prefix(prefix.size());
  }
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    // Any ".." refuses the path outright rather than being resolved.
    if (part == "..") return refused("a \"..\" part");
    parts.push_back(part);
  }
  // Nothing left, as for "" or "/d/", names no file.
  if (parts.empty()) return refused("no file named");

  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(format("cannot open {}: {}", path, why(errno)));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) return refused(why(err));
      return std::unexpected(format("cannot open {}: {}", path, why(err)));
    }
    dir.reset(next);
  }
  std::string name(parts.back());
  // O_NONBLOCK keeps the open from waiting on a FIFO; the S_ISREG check below then turns it and
  // other non-regular files away.
  Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    int err = errno;
    if (err == ELOOP) return refused("a symbolic link");
    return std::unexpected(format("cannot open {}: {}", path, why(err)));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(format("cannot open {}: not a regular file", path));
  // The size from fstat rejects large files early and sizes the buffer; the loop checks again,
  // since the file can grow between fstat and the last read.
  if (static_cast<std::uint64_t>(st.st_size) > max_size)
    return std::unexpected(format("{} is larger than {} bytes", path, max_size));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(format("cannot read {}: {}", path, why(errno)));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_size)
      return std::unexpected(format("{} is larger than {} bytes", path, max_size));
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

}  // namespace shell::plugins
