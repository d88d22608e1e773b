#include "shell/plugins/updater/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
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

namespace {

// Bounds of the wait for this process's children before the relaunch: a helper that ignores
// SIGTERM is killed, and one that cannot even be killed (stuck in the kernel) is left behind
// rather than holding up the relaunch for good.
constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr auto kKillGrace = std::chrono::seconds(2);
// No new child for this long after the others ended: none is coming. At most this many rounds.
constexpr auto kQuietTime = std::chrono::milliseconds(100);
constexpr int kMaxRounds = 10;

// This process's arguments as it was started.
std::vector<std::string> own_arguments() {
  std::string all;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }  // closed before the exec: a stream is not close-on-exec
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

// Every child of every thread of this process, zombies included.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  }
  return out;
}

// Reaps what ends of `pids` within `grace`; leaves the rest in `pids`. A child that another
// waiter (the main loop's child watch) reaped first counts as ended.
void reap(std::vector<pid_t>& pids, std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::erase_if(pids, [](pid_t pid) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      return r == pid || (r < 0 && errno != EINTR);
    });
    if (pids.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The old image's helpers (the crash reporter copy, the web engine's processes) would outlive
// it as children that the new image never waits for. A helper may be started again by whatever
// watched the one that ended, so this goes on in rounds until no child appears for a moment.
void end_children() {
  for (int round = 0; round < kMaxRounds; ++round) {
    std::vector<pid_t> pids = children();
    if (pids.empty()) {
      std::this_thread::sleep_for(kQuietTime);
      if (children().empty()) return;
      continue;
    }
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    reap(pids, kTermGrace);
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    reap(pids, kKillGrace);
  }
}

// Only the standard three descriptors reach the new image, whoever opened the others.
void close_on_exec_from_3() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel before 5.11: one at a time.
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd > 2)
      fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

void exec_installed(const std::filesystem::path& installed) {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(installed.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  end_children();
  close_on_exec_from_3();
  std::fflush(nullptr);
  ::execv(installed.c_str(), argv.data());
  // Its helpers are gone already: this image cannot go on, and the next start runs the new one.
  std::fprintf(stderr, "updater: could not start %s: %s\n", installed.c_str(),
               std::strerror(errno));
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace shell::plugins::updater
