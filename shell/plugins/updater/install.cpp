#include "shell/plugins/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "shell/core/format.hpp"

namespace shell::plugins::updater {

std::filesystem::path running_executable() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, int source,
                                              std::uint64_t size) {
  auto fail = [](std::string_view what) {
    return std::unexpected(format("install: {}: {}", what, std::strerror(errno)));
  };
  if (target.empty() || !target.has_filename())
    return std::unexpected(std::string("install: the running executable was not found"));
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::string name = target.filename().string();
  name.insert(0, 1, '.');
  name.append(".update-XXXXXX");
  std::string tmp = (dir / name).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(format("cannot create a file in {}", dir.string()));
  auto abandon = [&](std::string_view what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    return fail(what);
  };
  // Copied in pieces: the package is never held in memory.
  std::vector<char> buffer(std::size_t{1} << 16);
  for (std::uint64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    const ssize_t got = ::pread(source, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than it was when verified
      return abandon("read the package");
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t n = ::write(fd, buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return abandon("write");
      }
      done += static_cast<std::size_t>(n);
    }
    at += static_cast<std::uint64_t>(got);
  }
  if (::fchmod(fd, 0755) != 0) return abandon("chmod");
  if (::fsync(fd) != 0) return abandon("fsync");
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail("close");
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail(format("replace {}", target.string()));
  }
  // The rename itself reaches the disk with the folder.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void exec_installed(const std::filesystem::path& installed) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (args.empty()) args.push_back(installed.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(installed.c_str(), argv.data());
  std::fprintf(stderr, "updater: could not start %s: %s\n", installed.c_str(),
               std::strerror(errno));
}

}  // namespace shell::plugins::updater
