#pragma once
// What the main process and its reporter copy share about the link between them: the messages,
// the crash request the handler sends, the readiness pipe, and small system helpers the crash
// handler, the link thread and the reporter all use.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/ucontext.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace crash::link_protocol {

// Messages on the link (a sequenced-packet socket keeps each one whole).
constexpr char kPing = 'P';
constexpr char kCrash = 'C';
constexpr char kDumped = 'D';
constexpr char kSession = 'S';     // followed by {"update": …, "sent": bool} of the tracked run
constexpr char kRateLimits = 'L';  // followed by {category: milliseconds held, …}
// The reporter writes this to its readiness pipe once it listens.
constexpr char kListening = 'R';
// The readiness pipe's descriptor in the reporter copy.
constexpr const char* kReadyFdVariable = "ZORVANE_CRASH_REPORTER_READY_FD";
// The main process's pid in the reporter copy: a parent that ends before the copy runs leaves it
// with another parent, which getppid() would name.
constexpr const char* kParentVariable = "ZORVANE_CRASH_REPORTER_PARENT";
constexpr std::size_t kMaxMessage = 8192;

struct CrashRequest {
  char kind;
  std::int32_t tid;
  std::int32_t signo;
  std::int32_t code;
  std::uint64_t address;
  greg_t gregs[NGREG];
  std::uint8_t has_fpregs;
  std::uint8_t fpregs[512];
};

inline int pidfd_open(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Both clock helpers are async-signal-safe: the crash handler uses them.
inline long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

inline void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

inline bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connects to `addr` and checks who serves it: only the process `expected`, running as this user,
// may hear about our crashes. Gives the connected socket, kUnreachable (errno says why) or
// kNotTheReporter. Async-signal-safe: the crash handler connects with it too.
constexpr int kUnreachable = -1;
constexpr int kNotTheReporter = -2;
inline int connect_and_check_peer(const sockaddr_un& addr, pid_t expected) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return kUnreachable;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return kUnreachable;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != expected ||
      cred.uid != geteuid()) {
    ::close(fd);
    return kNotTheReporter;
  }
  return fd;
}

inline std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace crash::link_protocol
