// The main process's link to its reporter copy: starts the reporter, connects on a thread of its
// own, relays the tracked run and the rate limits, and replaces a reporter that ends. Kept apart
// from the crash handler, which must stay free of locks and allocation.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "crash/crash_handler.hpp"
#include "crash/link_protocol.hpp"
#include "crash/minidump_layer.hpp"
#include "shell/core/fatal.hpp"

extern char** environ;

namespace crash {

namespace {

using namespace link_protocol;

// A reporter that ends is replaced this many times per run; one that keeps dying (killed by
// something that will kill the next one too) must not turn into a stream of processes.
constexpr int kMaxReporterRestarts = 5;

// waitid()'s id type for a pidfd (P_PIDFD in <linux/wait.h>, which clashes with <sys/wait.h>).
constexpr int kPidfdIdType = 3;

}  // namespace

std::expected<int, std::string> connect_to_reporter(const std::string& socket_name,
                                                    pid_t reporter) {
  sockaddr_un addr{};
  if (!fill_address(addr, socket_name))
    return std::unexpected("socket name too long: " + socket_name);
  const int fd = connect_and_check_peer(addr, reporter);
  if (fd == kNotTheReporter)
    return std::unexpected(std::string("the crash-report socket is not served by the reporter"));
  if (fd < 0) return std::unexpected(errno_text("cannot reach the crash reporter"));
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
  int ready = -1;                       // its readiness pipe
  std::filesystem::path socket_folder;  // private to this user, until the reporter is linked
  std::string socket_name;
  int restarts = 0;

  std::mutex mutex;
  std::condition_variable settled_cv;
  int fd = -1;           // the link: the crash handler's fixed descriptor once linked, else -1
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
    crash_handler::publish_replay(session, limits);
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
    crash_handler::publish_replay(session, limits);
    if (fd >= 0) send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Starts a reporter copy of the running image with exactly one argument and makes it the
  // current one.
  std::expected<void, std::string> spawn() {
    // The socket's path lies in a folder only this user can write to, so nobody else can take it
    // between now and the reporter's bind, however plainly it stands in the command line.
    auto folder = new_socket_folder(temp_dir);
    if (!folder) return std::unexpected(folder.error());
    socket_folder = *folder;
    socket_name = new_socket_name(socket_folder);  // a failing random source throws
    sockaddr_un addr{};
    if (!fill_address(addr, socket_name)) {
      remove_socket_folder();
      return std::unexpected("socket name too long: " + socket_name);
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      auto err = errno_text("pipe");
      remove_socket_folder();
      return std::unexpected(std::move(err));
    }
    // The write end reaches the reporter under a number of its own, named in its environment.
    const int child_ready_fd = pipe_fds[1] == 3 ? 4 : 3;
    std::vector<std::string> env_text = environment;
    env_text.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(child_ready_fd));
    env_text.push_back(std::string(kParentVariable) + "=" + std::to_string(getpid()));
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
      remove_socket_folder();
      return std::unexpected(std::string("cannot start the crash reporter: ") + std::strerror(rc));
    }
    ready = pipe_fds[0];
    pidfd = pidfd_open(pid);
    // The reporter reads this process's memory and registers; Yama would refuse it otherwise.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
    crash_handler::publish_reporter_address(addr, pid);
    reporter.store(pid);
    crash_handler::set_reporter_expected(true);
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

  // The socket's path is of no use once the reporter is linked (or gone).
  void remove_socket_folder() {
    if (socket_folder.empty()) return;
    ::unlink(socket_name.c_str());
    ::rmdir(socket_folder.c_str());
    socket_folder.clear();
  }

  // The current reporter is gone or of no use: unlinks, ends and reaps it.
  void retire() {
    const pid_t pid = reporter.exchange(-1);
    {
      std::lock_guard lock(mutex);
      if (fd >= 0) crash_handler::drop_link();
      fd = -1;
    }
    remove_socket_folder();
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
      // A reporter that never linked (it could not serve, or never said it listens) counts as
      // one that ended.
      if (settle(linked) && ping_until_gone(fd)) return;
      // A crash being reported may be talking to this reporter: leave everything as it is.
      if (crash_handler::crash_in_progress()) return;
      const pid_t gone = reporter.load();
      retire();
      if (restarts >= kMaxReporterRestarts || !start_another(gone)) {
        crash_handler::set_reporter_expected(false);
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

  // Makes `linked_fd` (or no link, -1) the current link; true when linked.
  bool settle(int linked_fd) {
    {
      std::lock_guard lock(mutex);
      if (linked_fd >= 0 && !session.empty())
        send(linked_fd, session.data(), session.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (linked_fd >= 0 && !limits.empty())
        send(linked_fd, limits.data(), limits.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      fd = linked_fd >= 0 ? crash_handler::take_link(linked_fd) : -1;
      settled = true;
    }
    settled_cv.notify_all();
    if (fd >= 0) remove_socket_folder();
    return fd >= 0;
  }

  ~Link() {
    if (client) {
      client->set_session_observer(nullptr);
      if (auto transport = client->transport()) transport->watch_rate_limits(nullptr);
    }
    crash_handler::disarm();
    const std::uint64_t one = 1;
    if (stop_fd >= 0 && ::write(stop_fd, &one, sizeof one) < 0) {
      // An eventfd write only fails on overflow, which one write cannot reach.
    }
    if (thread.joinable()) thread.join();
    if (fd >= 0) crash_handler::drop_link();  // the reporter sees the link end and exits
    remove_socket_folder();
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
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with(std::string(kReadyFdVariable) + "=") &&
        !entry.starts_with(std::string(kParentVariable) + "="))
      link->environment.emplace_back(entry);
  }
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
  crash_handler::arm();
  if (after_reporter_spawned) after_reporter_spawned();
  try {
    auto* l = link.get();
    link->thread = std::thread([l] { l->run(); });
  } catch (const std::system_error&) {
    throw shell::FatalError("failed to spawn thread");
  }
  return MinidumpHandle(std::move(link));
}

}  // namespace crash
