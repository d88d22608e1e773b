#include "shell/plugins/updater/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace {

// A copy's name beside its target: ".NAME.update-" and six letters or digits. An unnamed copy has
// one only for the moment between its link and its rename; earlier versions left named ones
// behind when they were interrupted.
constexpr std::size_t kCopySuffixLength = 6;

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

std::string copy_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".update-";
}

std::string random_suffix() {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kCopySuffixLength] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kLetters[b % kLetters.size()]);
  return out;
}

// The new copy being written, locked while it is (a start-up clean-up leaves a locked copy
// alone). Unnamed where the filesystem allows (O_TMPFILE): an interruption then leaves nothing.
struct Copy {
  int fd = -1;
  std::string name;  // empty: unnamed
};

std::expected<Copy, int> open_copy(const std::filesystem::path& dir, const std::string& prefix) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
  if (fd >= 0) {
    ::flock(fd, LOCK_EX);
    return Copy{fd, {}};
  }
  // A filesystem (or kernel) without unnamed files.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
  std::string name = (dir / (prefix + "XXXXXX")).string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ::flock(fd, LOCK_EX);
  return Copy{fd, std::move(name)};
}

void discard(const Copy& copy) {
  const int saved = errno;
  if (!copy.name.empty()) ::unlink(copy.name.c_str());
  ::close(copy.fd);
  errno = saved;
}

// Gives an unnamed copy a fresh name in `dir`, for the rename over the target.
std::expected<std::string, int> name_copy(int fd, const std::filesystem::path& dir,
                                          const std::string& prefix) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = (dir / (prefix + random_suffix())).string();
    int r = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc: by the descriptor itself, which needs privileges on older kernels.
    if (r != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
      r = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (r == 0) return name;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::unexpected<std::string> failure(std::string_view what) {
  return std::unexpected(format("install: {}: {}", what, std::strerror(errno)));
}

std::unexpected<std::string> no_executable() {
  return std::unexpected(std::string("install: the running executable was not found"));
}

std::unexpected<std::string> cannot_create(const std::filesystem::path& dir, int error) {
  errno = error;
  return failure(format("cannot create a file in {}", dir.string()));
}

}  // namespace

std::expected<void, std::string> check_installable(const std::filesystem::path& target) {
  if (target.empty() || !target.has_filename()) return no_executable();
  const std::filesystem::path dir = folder_of(target);
  auto copy = open_copy(dir, copy_prefix(target));
  if (!copy) return cannot_create(dir, copy.error());
  discard(*copy);
  return {};
}

void remove_stale_copies(const std::filesystem::path& target) {
  if (target.empty() || !target.has_filename()) return;
  const std::string prefix = copy_prefix(target);
  const int dfd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* listing = ::fdopendir(::fcntl(dfd, F_DUPFD_CLOEXEC, 0));
  std::vector<std::string> names;
  while (const dirent* entry = listing ? ::readdir(listing) : nullptr) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + kCopySuffixLength && name.starts_with(prefix))
      names.emplace_back(name);
  }
  if (listing) ::closedir(listing);
  for (const std::string& name : names) {
    // Only this user's plain files that no install is writing (an install holds its lock).
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {
    }, now{};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
      ::unlinkat(dfd, name.c_str(), 0);
    ::close(fd);
  }
  ::close(dfd);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, int source,
                                              std::uint64_t size) {
  if (target.empty() || !target.has_filename()) return no_executable();
  const std::filesystem::path dir = folder_of(target);
  const std::string prefix = copy_prefix(target);
  auto opened = open_copy(dir, prefix);
  if (!opened) return cannot_create(dir, opened.error());
  Copy copy = std::move(*opened);
  auto abandon = [&](std::string_view what) {
    discard(copy);
    return failure(what);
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
      const ssize_t n =
          ::write(copy.fd, buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return abandon("write");
      }
      done += static_cast<std::size_t>(n);
    }
    at += static_cast<std::uint64_t>(got);
  }
  if (::fchmod(copy.fd, 0755) != 0) return abandon("chmod");
  if (::fsync(copy.fd) != 0) return abandon("fsync");
  if (copy.name.empty()) {
    auto named = name_copy(copy.fd, dir, prefix);
    if (!named) {
      errno = named.error();
      return abandon(format("link the new copy into {}", dir.string()));
    }
    copy.name = std::move(*named);
  }
  if (::rename(copy.name.c_str(), target.c_str()) != 0)
    return abandon(format("replace {}", target.string()));
  ::close(copy.fd);  // written and synced already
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

// waitid()'s id type for a pidfd (P_PIDFD in <linux/wait.h>, which clashes with <sys/wait.h>).
constexpr int kPidfdIdType = 3;

// A child held by a pidfd: signals and the wait reach that process or none, never another one
// that got its pid after another waiter (the main loop's child watch) reaped it.
struct Child {
  pid_t pid = 0;
  int fd = -1;
};

// The parent of `pid` as /proc tells it, or 0.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  char state = 0;
  pid_t parent = 0;
  if (std::sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

// Those of `list()` that are this process's children, each pinned by a pidfd; nothing when they
// cannot be listed or pinned, which is said once.
std::optional<std::vector<Child>> pin_children(const ChildLister& list) {
  auto pids = list();
  if (!pids) {
    std::fputs(
        "updater: this process's children cannot be listed (no /proc/thread-self/children)"
        "; none is ended before the relaunch\n",
        stderr);
    return std::nullopt;
  }
  std::vector<Child> out;
  for (pid_t pid : *pids) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      if (errno != ENOSYS) continue;  // gone already
      std::fputs("updater: this kernel has no pidfds, so no child is ended before the relaunch\n",
                 stderr);
      for (const Child& c : out) ::close(c.fd);
      return std::nullopt;
    }
    // Looked at once pinned: while the pinned process is there, its pid names it alone.
    if (parent_of(pid) != ::getpid()) {
      ::close(fd);
      continue;
    }
    out.push_back({pid, fd});
  }
  return out;
}

void signal_all(const std::vector<Child>& children, int signal) {
  for (const Child& c : children) ::syscall(SYS_pidfd_send_signal, c.fd, signal, nullptr, 0);
}

// Reaps what ends of `children` within `grace`; leaves the rest. A child that another waiter
// reaped first counts as ended.
void reap(std::vector<Child>& children, std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::erase_if(children, [](const Child& c) {
      siginfo_t info{};
      const int r = ::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(c.fd), &info,
                             WEXITED | WNOHANG);
      const bool ended = (r == 0 && info.si_pid != 0) || (r < 0 && errno != EINTR);
      if (ended) ::close(c.fd);
      return ended;
    });
    if (children.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::optional<std::vector<pid_t>> list_children() {
  if (::access("/proc/thread-self/children", R_OK) != 0) return std::nullopt;
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  }
  return out;
}

// The old image's helpers (the crash reporter copy, the web engine's processes) would outlive
// it as children that the new image never waits for. A helper may be started again by whatever
// watched the one that ended, so this goes on in rounds until no child appears for a moment.
void end_children(const ChildLister& list) {
  for (int round = 0; round < kMaxRounds; ++round) {
    auto children = pin_children(list);
    if (!children) return;
    if (children->empty()) {
      std::this_thread::sleep_for(kQuietTime);
      children = pin_children(list);
      if (!children || children->empty()) return;
    }
    signal_all(*children, SIGTERM);
    reap(*children, kTermGrace);
    signal_all(*children, SIGKILL);
    reap(*children, kKillGrace);
    for (const Child& c : *children) ::close(c.fd);  // stuck in the kernel: left behind
  }
}

namespace {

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
  end_children(list_children);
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
