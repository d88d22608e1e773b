#include "crash/minidump_layer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "crash/envelope.hpp"
#include "crash/minidump.hpp"
#include "crash/signal_chain.hpp"
#include "shell/core/fatal.hpp"

extern char** environ;

namespace crash {

namespace {

using Clock = std::chrono::steady_clock;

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
constexpr std::size_t kMaxMessage = 8192;

// A reporter that ends is replaced this many times per run; one that keeps dying (killed by
// something that will kill the next one too) must not turn into a stream of processes.
constexpr int kMaxReporterRestarts = 5;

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

// How long a crashing process waits for its dump before it lets the crash go on.
constexpr int kDumpWaitMs = 10000;

// waitid()'s id type for a pidfd (P_PIDFD in <linux/wait.h>, which clashes with <sys/wait.h>).
constexpr int kPidfdIdType = 3;

int pidfd_open(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// ----- crash handler (main process) ------------------------------------------------------------
// Everything the handler uses lives in static storage: it allocates nothing and takes no lock.

std::atomic<pid_t> g_installer_pid{0};  // only this process reports through the handler
std::atomic<int> g_link_fd{-1};
// A reporter runs or is being started: a crash waits for its link (g_link_wait_ms at most).
std::atomic<bool> g_reporter_expected{false};
std::atomic<long> g_link_wait_ms{0};
std::atomic<int> g_handling{0};  // 0 idle, 1 a thread is reporting, 2 done
CrashRequest g_request;

// Where the current reporter listens, for a crash that comes before the link is made. Two slots,
// so that starting another reporter never rewrites the one a crashing thread may be reading.
struct ReporterAddress {
  sockaddr_un addr;
  pid_t pid;
};
ReporterAddress g_addresses[2];
std::atomic<int> g_address_slot{-1};

// What a new link needs first (the run's last update, the rate limits), behind a sequence lock:
// written under the link's mutex, read by the handler without any lock.
struct Replay {
  char session[kMaxMessage];
  std::size_t session_size;
  char limits[kMaxMessage];
  std::size_t limits_size;
};
Replay g_replay;
Replay g_replay_read;
std::atomic<unsigned> g_replay_sequence{0};

void publish_replay(const std::string& session, const std::string& limits) {
  g_replay_sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: being written
  g_replay.session_size = std::min(session.size(), kMaxMessage);
  std::memcpy(g_replay.session, session.data(), g_replay.session_size);
  g_replay.limits_size = std::min(limits.size(), kMaxMessage);
  std::memcpy(g_replay.limits, limits.data(), g_replay.limits_size);
  g_replay_sequence.fetch_add(1, std::memory_order_release);
}

long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool read_replay() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned before = g_replay_sequence.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      std::memcpy(&g_replay_read, &g_replay, sizeof g_replay);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (g_replay_sequence.load(std::memory_order_relaxed) == before) return true;
    }
    sleep_ms(1);
  }
  return false;
}

// Connects to the current reporter from inside the handler and brings the link up to date.
int connect_from_handler() {
  const int slot = g_address_slot.load(std::memory_order_acquire);
  if (slot < 0) return -1;
  const ReporterAddress& to = g_addresses[slot];
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != to.pid ||
      cred.uid != geteuid()) {
    ::close(fd);
    return -1;
  }
  if (read_replay()) {
    if (g_replay_read.session_size > 0)
      send(fd, g_replay_read.session, g_replay_read.session_size, MSG_NOSIGNAL);
    if (g_replay_read.limits_size > 0)
      send(fd, g_replay_read.limits, g_replay_read.limits_size, MSG_NOSIGNAL);
  }
  return fd;
}

enum class DumpAsked { answered, link_lost };

// Sends the request and waits until the dump is written (or the wait runs out). A link that
// ends before the answer means the reporter is gone: the caller tries the next one.
DumpAsked ask_for_dump(int fd) {
  if (send(fd, &g_request, sizeof g_request, MSG_NOSIGNAL) != sizeof g_request)
    return DumpAsked::link_lost;
  const long deadline = now_ms() + kDumpWaitMs;
  for (long left = kDumpWaitMs; left > 0; left = deadline - now_ms()) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char answer = 0;
    const ssize_t n = recv(fd, &answer, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return DumpAsked::link_lost;
    if (answer == kDumped) break;
  }
  return DumpAsked::answered;
}

// Gets the dump written by whichever reporter there is: the linked one, or one that is still
// starting (the handler connects itself when the link is not made yet), or, when the reporter
// died, the one started in its place. Bounded by the link wait.
void report_crash() {
  const long deadline = now_ms() + g_link_wait_ms.load();
  int own = -1;
  for (;;) {
    int fd = g_link_fd.load();
    if (fd < 0 && own < 0 && g_reporter_expected.load()) own = connect_from_handler();
    if (fd < 0) fd = own;
    if (fd >= 0) {
      if (ask_for_dump(fd) == DumpAsked::answered) return;
      if (fd == own) {
        ::close(own);
        own = -1;
      } else {
        g_link_fd.compare_exchange_strong(fd, -1);
      }
    }
    if (!g_reporter_expected.load() || now_ms() >= deadline) return;
    sleep_ms(20);
  }
}

// Asks the reporter for a dump of this process and waits until it is written. The crash then
// takes its course (signal_chain).
void on_crash(int signo, siginfo_t* info, void* context) {
  // A child forked without exec inherits the handler and the link, but its crash is not this
  // process's: it takes its course unreported.
  if (static_cast<pid_t>(syscall(SYS_getpid)) != g_installer_pid.load()) return;
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  int idle = 0;
  if (g_handling.compare_exchange_strong(idle, 1)) {
    auto* uc = static_cast<ucontext_t*>(context);
    std::memset(&g_request, 0, sizeof g_request);
    g_request.kind = kCrash;
    g_request.tid = tid;
    g_request.signo = signo;
    g_request.code = info ? info->si_code : 0;
    g_request.address = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    if (uc) {
      std::memcpy(g_request.gregs, uc->uc_mcontext.gregs, sizeof g_request.gregs);
      if (uc->uc_mcontext.fpregs) {
        std::memcpy(g_request.fpregs, uc->uc_mcontext.fpregs, sizeof g_request.fpregs);
        g_request.has_fpregs = 1;
      }
    }
    report_crash();
    g_handling.store(2);
  } else {
    // Another thread is already reporting: let it finish before this one ends the process.
    const long wait = kDumpWaitMs + g_link_wait_ms.load();
    for (long i = 0; i < wait / 50 && g_handling.load() == 1; ++i) sleep_ms(50);
  }
}

// ----- helpers -----------------------------------------------------------------------------------

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// ----- role, names -------------------------------------------------------------------------------

std::optional<std::string> reporter_socket_name(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (!arg.starts_with(kReporterArgument)) continue;
    const auto eq = arg.rfind('=');
    return std::string(eq == std::string_view::npos ? arg : arg.substr(eq + 1));
  }
  return std::nullopt;
}

std::string new_socket_name() {
  return (std::filesystem::temp_directory_path() / ("temp-socket-" + new_uuid())).string();
}

std::filesystem::path crash_directory() {
  return std::filesystem::temp_directory_path() / "Crashes";
}

// ----- main process ------------------------------------------------------------------------------

std::expected<int, std::string> connect_to_reporter(const std::string& socket_name,
                                                    pid_t reporter) {
  sockaddr_un addr{};
  if (!fill_address(addr, socket_name))
    return std::unexpected("socket name too long: " + socket_name);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = errno_text("cannot reach the crash reporter");
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  // Only the copy we started, running as us, may hear about our crashes: anything else that
  // got to listen at the path is refused.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != reporter ||
      cred.uid != geteuid()) {
    ::close(fd);
    return std::unexpected(std::string("the crash-report socket is not served by the reporter"));
  }
  return fd;
}

// The link is made on its own thread, so start-up never waits for the reporter: the reporter
// says on a pipe when it listens, the thread connects, checks the peer and then pings. It also
// watches the reporter: when that ends, it is reaped and another one started and linked.
struct MinidumpHandle::Link {
  std::shared_ptr<Client> client;
  MinidumpTimings timings;
  std::string exe;
  std::filesystem::path temp_dir;        // read once: the environment may change meanwhile
  std::vector<std::string> environment;  // this process's, read once on the starting thread
  int stop_fd = -1;                      // an eventfd that ends the thread
  std::thread thread;

  // The current reporter.
  std::atomic<pid_t> reporter{-1};
  int pidfd = -1;
  int ready = -1;  // its readiness pipe
  std::string socket_name;
  int restarts = 0;
  bool ever_linked = false;

  std::mutex mutex;
  std::condition_variable settled_cv;
  int fd = -1;
  bool settled = false;  // the first handshake is over, linked or not
  std::string session;   // the last session message, sent again on every new link
  std::string limits;    // the last rate-limit message, likewise

  // The tracked run's updates go to the reporter, which counts a crash on the same run and sends
  // what this process cannot (its end at a normal exit, or "abnormal" when it just vanishes).
  bool relay_session(const nlohmann::json& update, bool sent_here) {
    auto message_for = [&update](bool sent) {
      return kSession + nlohmann::json{{"update", update}, {"sent", sent}}.dump();
    };
    std::string message = message_for(sent_here);
    std::lock_guard lock(mutex);
    const bool taken =
        fd >= 0 && send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                       static_cast<ssize_t>(message.size());
    // An update nobody took is sent by this process: a later reporter must not send it again.
    if (!sent_here && !taken) message = message_for(true);
    session = message;
    publish_replay(session, limits);
    return taken;
  }

  // The service's rate limits hold for the reporter's posts as much as for ours.
  void relay_limits(const RateLimitHolds& holds) {
    auto object = nlohmann::json::object();
    for (const auto& [category, left] : holds) object[category] = left.count();
    std::string message(1, kRateLimits);
    message += object.dump();
    std::lock_guard lock(mutex);
    limits = message;
    publish_replay(session, limits);
    if (fd >= 0) send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Starts a reporter copy of the running image with exactly one argument and makes it the
  // current one.
  std::expected<void, std::string> spawn() {
    // A failing random source throws.
    socket_name = (temp_dir / ("temp-socket-" + new_uuid())).string();
    sockaddr_un addr{};
    if (!fill_address(addr, socket_name))
      return std::unexpected("socket name too long: " + socket_name);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
    // The write end reaches the reporter under a number of its own, named in its environment.
    const int child_ready_fd = pipe_fds[1] == 3 ? 4 : 3;
    std::vector<std::string> env_text = environment;
    env_text.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(child_ready_fd));
    std::vector<char*> child_env;
    for (auto& e : env_text) child_env.push_back(e.data());
    child_env.push_back(nullptr);
    std::string argument = std::string(kReporterArgument) + "=" + socket_name;
    char* child_argv[] = {exe.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], child_ready_fd);
    pid_t pid = -1;
    // The running image itself, also when its file has been replaced since (an update).
    const int rc =
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, child_argv, child_env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
      ::close(pipe_fds[0]);
      return std::unexpected(std::string("cannot start the crash reporter: ") + std::strerror(rc));
    }
    ready = pipe_fds[0];
    pidfd = pidfd_open(pid);
    // The reporter reads this process's memory and registers; Yama would refuse it otherwise.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
    const int slot = g_address_slot.load() == 0 ? 1 : 0;
    g_addresses[slot].addr = addr;
    g_addresses[slot].pid = pid;
    g_address_slot.store(slot, std::memory_order_release);
    reporter.store(pid);
    g_reporter_expected.store(true);
    return {};
  }

  // Waits for `fd_to_watch` (the events asked for, or a hang-up) or the stop request; true when
  // the stop came.
  bool wait_or_stop(int fd_to_watch, short events, std::chrono::milliseconds timeout,
                    bool& ready_now) {
    const long deadline = now_ms() + timeout.count();
    for (;;) {
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd_to_watch, events, 0}};
      const long left = std::max(0L, deadline - now_ms());
      const int r = poll(fds, fd_to_watch >= 0 ? 2 : 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      ready_now = r > 0 && fd_to_watch >= 0 && fds[1].revents != 0;
      return r > 0 && (fds[0].revents & POLLIN);
    }
  }

  // Connects once the current reporter listens; -1 when it does not start, or no connection
  // attempt succeeds within the connect time-out.
  int link_up(bool& stopped) {
    bool readable = false;
    stopped = wait_or_stop(ready, POLLIN, timings.start_timeout, readable);
    if (stopped) return -1;
    char said = 0;
    const bool listening = readable && ::read(ready, &said, 1) == 1 && said == kListening;
    if (!listening) return -1;
    const long deadline = now_ms() + timings.connect_timeout.count();
    for (;;) {
      if (auto linked = connect_to_reporter(socket_name, reporter.load())) return *linked;
      if (now_ms() >= deadline) return -1;
      stopped = wait_or_stop(-1, 0, timings.connect_interval, readable);
      if (stopped) return -1;
    }
  }

  // Pings the reporter until the stop request (true) or until the reporter is gone (false).
  // Only hang-ups are watched on the link: its one answer (a dump is written) is the crashing
  // thread's to read.
  bool ping_until_gone(int linked) {
    for (;;) {
      pollfd fds[3] = {{stop_fd, POLLIN, 0}, {linked, 0, 0}, {pidfd, POLLIN, 0}};
      const int r = poll(fds, pidfd >= 0 ? 3 : 2, static_cast<int>(timings.ping_interval.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0 && (fds[0].revents & POLLIN)) return true;
      if (r > 0) return false;
      const char ping = kPing;
      if (send(linked, &ping, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return false;
    }
  }

  // The current reporter is gone or of no use: unlinks, ends and reaps it.
  void retire() {
    const pid_t pid = reporter.exchange(-1);
    {
      std::lock_guard lock(mutex);
      int linked = fd;
      if (linked >= 0) g_link_fd.compare_exchange_strong(linked, -1);
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (ready >= 0) ::close(ready);
    ready = -1;
    if (pidfd >= 0) {
      // Through the pidfd: another waiter (the updater ends and reaps all children before a
      // relaunch) may have reaped it already, and its pid may belong to someone else by now.
      syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      siginfo_t info{};
      waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd), &info, WEXITED);
      ::close(pidfd);
    } else if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pidfd = -1;
  }

  void run() {
    pthread_setname_np(pthread_self(), "crash-link");
    for (;;) {
      bool stopped = false;
      const int linked = link_up(stopped);
      if (stopped) return;
      if (linked >= 0) {
        ever_linked = true;
        settle(linked);
        if (ping_until_gone(linked)) return;
      } else {
        settle(-1);
      }
      // A crash being reported may be talking to this reporter: leave everything as it is.
      if (g_handling.load() != 0) return;
      const pid_t gone = reporter.load();
      retire();
      // A reporter that never linked at the start is no reason to try again (the main process
      // runs on without minidump capture); one that served and ended is replaced.
      if (!ever_linked || restarts >= kMaxReporterRestarts || !start_another(gone)) {
        g_reporter_expected.store(false);
        if (ever_linked)
          std::fprintf(stderr, "crash reporter %d ended; minidump capture is off from here on\n",
                       static_cast<int>(gone));
        bool ignored = false;
        while (!wait_or_stop(-1, 0, std::chrono::hours(1), ignored)) {
        }
        return;
      }
    }
  }

  bool start_another(pid_t gone) {
    ++restarts;
    std::fprintf(stderr, "crash reporter %d ended; starting another (%d of %d)\n",
                 static_cast<int>(gone), restarts, kMaxReporterRestarts);
    try {
      if (auto started = spawn(); !started) {
        std::fprintf(stderr, "crash reporter: %s\n", started.error().c_str());
        return false;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "crash reporter: %s\n", e.what());
      return false;
    }
    return true;
  }

  void settle(int linked_fd) {
    {
      std::lock_guard lock(mutex);
      fd = linked_fd;
      settled = true;
      if (fd >= 0 && !session.empty())
        send(fd, session.data(), session.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (fd >= 0 && !limits.empty())
        send(fd, limits.data(), limits.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (linked_fd >= 0) g_link_fd.store(linked_fd);
    }
    settled_cv.notify_all();
  }

  ~Link() {
    if (client) {
      client->set_session_observer(nullptr);
      if (auto transport = client->transport()) transport->watch_rate_limits(nullptr);
    }
    signal_chain::remove();
    g_reporter_expected.store(false);
    g_address_slot.store(-1);
    g_link_fd.store(-1);
    const std::uint64_t one = 1;
    if (stop_fd >= 0 && ::write(stop_fd, &one, sizeof one) < 0) {
      // An eventfd write only fails on overflow, which one write cannot reach.
    }
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);  // the reporter sees the link end and exits
    if (ready >= 0) ::close(ready);
    if (stop_fd >= 0) ::close(stop_fd);
    // Reap it when it is quick about it; otherwise it ends on its own.
    const pid_t pid = reporter.load();
    for (int i = 0; i < 40 && pid > 0; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) break;
      sleep_ms(25);
    }
    if (pidfd >= 0) ::close(pidfd);
  }
};

MinidumpHandle::MinidumpHandle(std::unique_ptr<Link> link) : link_(std::move(link)) {}
MinidumpHandle::MinidumpHandle(MinidumpHandle&& other) noexcept = default;
MinidumpHandle& MinidumpHandle::operator=(MinidumpHandle&& other) noexcept = default;
MinidumpHandle::~MinidumpHandle() = default;
pid_t MinidumpHandle::reporter_pid() const {
  return link_ ? link_->reporter.load() : -1;
}
void MinidumpHandle::release() {
  link_.reset();
}
bool MinidumpHandle::wait_linked(std::chrono::milliseconds timeout) const {
  if (!link_) return false;
  std::unique_lock lock(link_->mutex);
  link_->settled_cv.wait_for(lock, timeout, [this] { return link_->settled; });
  return link_->fd >= 0;
}

std::expected<MinidumpHandle, std::string> start_minidump_main(std::shared_ptr<Client> client,
                                                               const MinidumpTimings& timings,
                                                               void (*after_reporter_spawned)()) {
  auto link = std::make_unique<MinidumpHandle::Link>();
  link->timings = timings;
  link->temp_dir = std::filesystem::temp_directory_path();
  std::error_code ec;
  link->exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::unexpected("cannot find the running executable: " + ec.message());
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kReadyFdVariable) + "="))
      link->environment.emplace_back(*e);
  link->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (link->stop_fd < 0) return std::unexpected(errno_text("eventfd"));
  if (auto started = link->spawn(); !started) return std::unexpected(started.error());

  if (client) {
    link->client = client;
    auto* l = link.get();
    client->set_session_observer([l](const nlohmann::json& update, bool sent_here) {
      return l->relay_session(update, sent_here);
    });
    if (auto transport = client->transport())
      transport->watch_rate_limits([l](const RateLimitHolds& holds) { l->relay_limits(holds); });
  }
  g_installer_pid.store(static_cast<pid_t>(syscall(SYS_getpid)));
  // As long as a dump may take: a crash early on a busy machine waits for the reporter to start.
  g_link_wait_ms.store(kDumpWaitMs);
  signal_chain::install(&on_crash);
  if (after_reporter_spawned) after_reporter_spawned();
  try {
    auto* l = link.get();
    link->thread = std::thread([l] { l->run(); });
  } catch (const std::system_error&) {
    throw shell::FatalError("failed to spawn thread");
  }
  return MinidumpHandle(std::move(link));
}

// ----- reporter
// ------------------------------------------------------------------------------------

namespace {

minidump::Registers from_gregs(const greg_t* g, const std::uint8_t* fx, bool has_fx) {
  minidump::Registers r;
  auto u = [g](int i) { return static_cast<std::uint64_t>(g[i]); };
  r.r8 = u(REG_R8), r.r9 = u(REG_R9), r.r10 = u(REG_R10), r.r11 = u(REG_R11);
  r.r12 = u(REG_R12), r.r13 = u(REG_R13), r.r14 = u(REG_R14), r.r15 = u(REG_R15);
  r.rdi = u(REG_RDI), r.rsi = u(REG_RSI), r.rbp = u(REG_RBP), r.rbx = u(REG_RBX);
  r.rdx = u(REG_RDX), r.rax = u(REG_RAX), r.rcx = u(REG_RCX), r.rsp = u(REG_RSP);
  r.rip = u(REG_RIP), r.eflags = u(REG_EFL);
  const std::uint64_t segs = u(REG_CSGSFS);
  r.cs = static_cast<std::uint16_t>(segs & 0xffff);
  r.gs = static_cast<std::uint16_t>((segs >> 16) & 0xffff);
  r.fs = static_cast<std::uint16_t>((segs >> 32) & 0xffff);
  r.has_fxsave = has_fx;
  if (has_fx) std::memcpy(r.fxsave.data(), fx, r.fxsave.size());
  return r;
}

minidump::Registers from_ptrace(const user_regs_struct& g, const user_fpregs_struct* fp) {
  minidump::Registers r;
  r.rax = g.rax, r.rbx = g.rbx, r.rcx = g.rcx, r.rdx = g.rdx, r.rsi = g.rsi, r.rdi = g.rdi;
  r.rbp = g.rbp, r.rsp = g.rsp, r.r8 = g.r8, r.r9 = g.r9, r.r10 = g.r10, r.r11 = g.r11;
  r.r12 = g.r12, r.r13 = g.r13, r.r14 = g.r14, r.r15 = g.r15, r.rip = g.rip, r.eflags = g.eflags;
  r.cs = static_cast<std::uint16_t>(g.cs), r.ds = static_cast<std::uint16_t>(g.ds);
  r.es = static_cast<std::uint16_t>(g.es), r.fs = static_cast<std::uint16_t>(g.fs);
  r.gs = static_cast<std::uint16_t>(g.gs), r.ss = static_cast<std::uint16_t>(g.ss);
  if (fp) {
    static_assert(sizeof(user_fpregs_struct) == 512);
    std::memcpy(r.fxsave.data(), fp, 512);
    r.has_fxsave = true;
  }
  return r;
}

// Stops one thread of the crashed process and reads its registers; it stays attached until
// detach_all().
std::optional<minidump::Registers> seize_thread(pid_t tid) {
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return std::nullopt;
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) return std::nullopt;
  bool stopped = false;
  for (int i = 0; i < 1000 && !stopped; ++i) {  // at most about a second
    int status = 0;
    const pid_t r = waitpid(tid, &status, __WALL | WNOHANG);
    if (r == tid && WIFSTOPPED(status))
      stopped = true;
    else if (r < 0)
      break;
    else
      sleep_ms(1);
  }
  if (!stopped) return std::nullopt;
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return std::nullopt;
  user_fpregs_struct fp{};
  const bool has_fp = ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
  return from_ptrace(regs, has_fp ? &fp : nullptr);
}

// The crash directory, made ours: created 0700, or taken over only when we own it already and
// it is a real directory. Gives an open descriptor, or -1.
int open_crash_directory() {
  const auto dir = crash_directory().string();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes the dump 0600 into the crash directory; gives its path, or nothing.
std::optional<std::string> store_dump(const std::string& bytes) {
  const int dir = open_crash_directory();
  if (dir < 0) return std::nullopt;
  const std::string name = new_uuid(true) + ".dmp";
  const int fd =
      openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) return std::nullopt;
  return (crash_directory() / name).string();
}

std::string dump_process(pid_t pid, const CrashRequest& req) {
  minidump::ProcessSnapshot snap;
  snap.pid = pid;
  snap.crash = {req.tid, req.signo, req.code, req.address};
  snap.threads.push_back({req.tid, from_gregs(req.gregs, req.fpregs, req.has_fpregs != 0)});

  std::vector<pid_t> attached;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(task_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid <= 0 || tid == req.tid) continue;
      if (auto regs = seize_thread(tid)) {
        snap.threads.push_back({tid, *regs});
        attached.push_back(tid);
      } else {
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      }
    }
    closedir(d);
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  snap.maps = read_text(proc + "/maps");
  snap.status = read_text(proc + "/status");
  snap.mem_fd = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes = minidump::write(snap);
  if (snap.mem_fd >= 0) ::close(snap.mem_fd);
  for (pid_t tid : attached) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return bytes;
}

void report_dump(const std::string& path, std::string bytes) {
  auto hub = Hub::main();
  hub->push_scope();
  // The crash is the main process's, not the reporter's.
  hub->configure_scope([](Scope& scope) { scope.remove_extra("event.process"); });
  Attachment attachment;
  const auto file = std::filesystem::path(path).filename().string();
  attachment.filename = file.empty() ? "minidump.dmp" : file;
  attachment.attachment_type = "event.minidump";
  attachment.bytes = std::move(bytes);
  hub->capture_event({{"level", "fatal"}}, {attachment});
  hub->pop_scope();
}

}  // namespace

namespace {

// The readiness pipe the main process handed over, if any (taken out of the environment).
int take_ready_fd() {
  const char* text = std::getenv(kReadyFdVariable);
  int fd = -1;
  if (text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    struct stat st {};
    if (end && *end == '\0' && value > 2 && value < 1024 &&
        fstat(static_cast<int>(value), &st) == 0 && S_ISFIFO(st.st_mode)) {
      fd = static_cast<int>(value);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  unsetenv(kReadyFdVariable);
  return fd;
}

// The main process's tracked run and rate limits, as its messages arrive.
struct RunRelay {
  std::shared_ptr<Client> client = Hub::main()->client();
  bool exiting = false;  // the main process ended its run normally and is exiting

  void on_session(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object() || !client || !parsed["update"].is_object()) return;
    auto update = parsed["update"];
    if (parsed.value("sent", true) == false && update.value("status", "") == "exited") {
      // The end of a normal exit is ours to send once the process is gone; a crash on the way
      // out still ends the run as crashed.
      exiting = true;
      update["status"] = "ok";
    }
    client->adopt_session(update);
  }

  void on_limits(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    auto transport = client ? client->transport() : nullptr;
    if (!parsed.is_object() || !transport) return;
    RateLimitHolds holds;
    for (const auto& [category, left] : parsed.items())
      if (left.is_number_integer()) holds[category] = std::chrono::milliseconds(left.get<long>());
    transport->adopt_rate_limits(holds);
  }

  // The main process is gone: a run it ended itself (or that crashed) stays as it is; one that
  // was exiting normally ends "exited"; one that never said how it ended, "abnormal".
  void on_link_end() {
    if (!client) return;
    client->end_session(exiting ? "exited" : "abnormal");
  }
};

}  // namespace

std::expected<void, std::string> run_minidump_reporter(const std::string& socket_name,
                                                       const MinidumpTimings& timings) {
  Hub::main()->configure_scope(
      [](Scope& scope) { scope.set_extra("event.process", "crash-reporter"); });

  int ready = take_ready_fd();
  auto tell_main = [&ready](bool listening) {
    if (ready < 0) return;
    if (listening && ::write(ready, &kListening, 1) != 1) {
      // The main process is gone; it will not connect either.
    }
    ::close(ready);
    ready = -1;
  };

  const pid_t parent = getppid();
  sockaddr_un addr{};
  if (!fill_address(addr, socket_name)) {
    tell_main(false);
    return std::unexpected("socket name too long: " + socket_name);
  }
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    tell_main(false);
    return std::unexpected(errno_text("socket"));
  }
  const mode_t old_mask = umask(0177);  // the socket file: owner only
  const int bound = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound != 0 || listen(listener, 4) != 0) {
    auto err = errno_text("cannot serve the crash-report socket");
    ::close(listener);
    tell_main(false);
    return std::unexpected(std::move(err));
  }
  tell_main(true);

  // Wait for the parent; anyone else is turned away. No parent within the stale time: done.
  int link = -1;
  const auto accept_deadline = Clock::now() + timings.stale_timeout;
  while (link < 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(accept_deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{listener, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == parent &&
        cred.uid == geteuid())
      link = fd;
    else
      ::close(fd);
  }
  ::close(listener);
  unlink(socket_name.c_str());
  if (link < 0) return {};

  // The parent's end, seen also when a child it forked still holds the link open.
  const int parent_fd = pidfd_open(parent);
  auto parent_alive = [&] {
    if (parent_fd < 0) return getppid() == parent;
    pollfd p{parent_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  };

  RunRelay run;
  alignas(CrashRequest) char message[kMaxMessage];
  // One message of the main process; false when the link has ended.
  auto serve = [&](int flags) {
    const ssize_t n = recv(link, message, sizeof message, flags);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    const auto text = std::string_view(message + 1, static_cast<std::size_t>(n - 1));
    if (message[0] == kSession) {
      run.on_session(text);
      return true;
    }
    if (message[0] == kRateLimits) {
      run.on_limits(text);
      return true;
    }
    if (message[0] != kCrash || n != static_cast<ssize_t>(sizeof(CrashRequest))) return true;
    CrashRequest req{};
    std::memcpy(&req, message, sizeof req);
    // Only a thread of the parent can be dumped as the parent's crash.
    const std::string task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(req.tid);
    std::string bytes;
    if (access(task.c_str(), F_OK) == 0) {
      try {
        bytes = dump_process(parent, req);
      } catch (...) {
        bytes.clear();
      }
    }
    std::optional<std::string> path;
    if (!bytes.empty()) path = store_dump(bytes);
    const char done = kDumped;
    send(link, &done, 1, MSG_NOSIGNAL);  // the crash may go on now
    // A dump that could not be stored still goes out, under the default name.
    if (!bytes.empty()) report_dump(path.value_or(""), std::move(bytes));
    return true;
  };
  // The run ends with the link, never because pings stopped: a stopped, paused or busy main
  // process is still alive. Silence only ends it when the main process is gone.
  for (;;) {
    pollfd p[2] = {{link, POLLIN, 0}, {parent_fd, POLLIN, 0}};
    const int r = poll(p, parent_fd >= 0 ? 2 : 1, static_cast<int>(timings.stale_timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (p[0].revents != 0) {
      if (!serve(0)) break;
      continue;
    }
    if (r == 0 && parent_alive()) continue;
    // The parent is gone while the link stays open (a child of it holds it): what it sent
    // before it went still counts.
    while (serve(MSG_DONTWAIT)) {
    }
    break;
  }
  if (parent_fd >= 0) ::close(parent_fd);
  ::close(link);
  run.on_link_end();
  return {};
}

}  // namespace crash
