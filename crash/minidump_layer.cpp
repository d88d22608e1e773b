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
constexpr char kSession = 'S';  // followed by {"update": …, "sent": bool} of the tracked run
// The reporter writes this to its readiness pipe once it listens.
constexpr char kListening = 'R';
// The readiness pipe's descriptor in the reporter copy.
constexpr const char* kReadyFdVariable = "ZORVANE_CRASH_REPORTER_READY_FD";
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

// How long a crashing process waits for its dump before it lets the crash go on.
constexpr int kDumpWaitMs = 10000;

// ----- crash handler (main process) ------------------------------------------------------------

std::atomic<int> g_link_fd{-1};
std::atomic<int> g_handling{0};  // 0 idle, 1 a thread is reporting, 2 done
CrashRequest g_request;          // static storage: nothing may be allocated inside the handler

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

// Asks the reporter for a dump of this process and waits until it is written. The crash then
// takes its course (signal_chain).
void on_crash(int signo, siginfo_t* info, void* context) {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  int idle = 0;
  if (g_handling.compare_exchange_strong(idle, 1)) {
    const int fd = g_link_fd.load();
    if (fd >= 0) {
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
      if (send(fd, &g_request, sizeof g_request, MSG_NOSIGNAL) == sizeof g_request) {
        const long deadline = now_ms() + kDumpWaitMs;
        for (long left = kDumpWaitMs; left > 0; left = deadline - now_ms()) {
          pollfd p{fd, POLLIN, 0};
          const int r = poll(&p, 1, static_cast<int>(left));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          char answer = 0;
          const ssize_t n = recv(fd, &answer, 1, 0);
          if (n <= 0 || answer == kDumped) break;
        }
      }
    }
    g_handling.store(2);
  } else {
    // Another thread is already reporting: let it finish before this one ends the process.
    for (int i = 0; i < kDumpWaitMs / 50 && g_handling.load() == 1; ++i) sleep_ms(50);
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

// ----- role, names
// ---------------------------------------------------------------------------------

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

// ----- main process
// --------------------------------------------------------------------------------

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
// says on a pipe when it listens, the thread connects once, checks the peer and then pings.
struct MinidumpHandle::Link {
  pid_t reporter = -1;
  std::string socket_name;
  std::shared_ptr<Client> client;
  int ready = -1;    // the reporter's readiness pipe
  int stop_fd = -1;  // an eventfd that ends the thread
  std::thread thread;

  std::mutex mutex;
  std::condition_variable settled_cv;
  int fd = -1;
  bool settled = false;  // the handshake is over, linked or not
  std::string session;   // the last session message, sent again once linked

  // The tracked run's updates go to the reporter, which counts a crash on the same run and sends
  // what this process cannot (its end at a normal exit, or "abnormal" when it just vanishes).
  bool relay_session(const nlohmann::json& update, bool sent_here) {
    std::string message(1, kSession);
    message += nlohmann::json{{"update", update}, {"sent", sent_here}}.dump();
    std::lock_guard lock(mutex);
    if (sent_here) session = message;
    if (fd < 0) return false;
    return send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(message.size());
  }

  // Waits for `fd_to_watch` or the stop request; true when the stop came.
  bool wait_or_stop(int fd_to_watch, std::chrono::milliseconds timeout, bool& ready_now) {
    const long deadline = now_ms() + timeout.count();
    for (;;) {
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd_to_watch, POLLIN, 0}};
      const long left = std::max(0L, deadline - now_ms());
      const int r = poll(fds, fd_to_watch >= 0 ? 2 : 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      ready_now = r > 0 && fd_to_watch >= 0 && (fds[1].revents & (POLLIN | POLLHUP));
      return r > 0 && (fds[0].revents & POLLIN);
    }
  }

  void run(MinidumpTimings timings) {
    pthread_setname_np(pthread_self(), "crash-ping");
    bool readable = false;
    if (wait_or_stop(ready, timings.connect_timeout, readable)) return settle(-1);
    char said = 0;
    const bool listening = readable && ::read(ready, &said, 1) == 1 && said == kListening;
    auto linked = listening ? connect_to_reporter(socket_name, reporter)
                            : std::unexpected(std::string("the crash reporter is not listening"));
    if (!linked) {
      kill(reporter, SIGKILL);
      waitpid(reporter, nullptr, 0);
      reporter = -1;
      return settle(-1);
    }
    settle(*linked);
    while (!wait_or_stop(-1, timings.ping_interval, readable)) {
      const char ping = kPing;
      send(*linked, &ping, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  void settle(int linked_fd) {
    {
      std::lock_guard lock(mutex);
      fd = linked_fd;
      settled = true;
      if (fd >= 0 && !session.empty())
        send(fd, session.data(), session.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (linked_fd >= 0) g_link_fd.store(linked_fd);
    settled_cv.notify_all();
  }

  ~Link() {
    if (client) client->set_session_observer(nullptr);
    signal_chain::remove();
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
    for (int i = 0; i < 40 && reporter > 0; ++i) {
      if (waitpid(reporter, nullptr, WNOHANG) != 0) break;
      sleep_ms(25);
    }
  }
};

MinidumpHandle::MinidumpHandle(std::unique_ptr<Link> link) : link_(std::move(link)) {}
MinidumpHandle::MinidumpHandle(MinidumpHandle&& other) noexcept = default;
MinidumpHandle& MinidumpHandle::operator=(MinidumpHandle&& other) noexcept = default;
MinidumpHandle::~MinidumpHandle() = default;
pid_t MinidumpHandle::reporter_pid() const {
  return link_ ? link_->reporter : -1;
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
                                                               const MinidumpTimings& timings) {
  auto link = std::make_unique<MinidumpHandle::Link>();
  link->socket_name = new_socket_name();  // a failing random source throws
  sockaddr_un addr{};
  if (!fill_address(addr, link->socket_name))
    return std::unexpected("socket name too long: " + link->socket_name);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running executable: " + ec.message());

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  link->ready = ready[0];
  // The write end reaches the reporter under a number of its own, named in its environment.
  const int child_ready_fd = ready[1] == 3 ? 4 : 3;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kReadyFdVariable) + "="))
      env_text.emplace_back(*e);
  env_text.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(child_ready_fd));
  std::vector<char*> child_env;
  for (auto& e : env_text) child_env.push_back(e.data());
  child_env.push_back(nullptr);

  const std::string exe_text = exe.string();
  std::string argument = std::string(kReporterArgument) + "=" + link->socket_name;
  char* child_argv[] = {const_cast<char*>(exe_text.c_str()), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], child_ready_fd);
  pid_t pid = -1;
  // The running image itself, also when its file has been replaced since (an update).
  const int rc =
      posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, child_argv, child_env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (rc != 0)
    return std::unexpected(std::string("cannot start the crash reporter: ") + std::strerror(rc));
  link->reporter = pid;
  // The reporter reads this process's memory and registers; Yama would refuse it otherwise.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);

  link->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (link->stop_fd < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::unexpected(errno_text("eventfd"));
  }
  if (client) {
    link->client = client;
    auto* l = link.get();
    client->set_session_observer([l](const nlohmann::json& update, bool sent_here) {
      return l->relay_session(update, sent_here);
    });
  }
  signal_chain::install(&on_crash);
  try {
    auto* l = link.get();
    link->thread = std::thread([l, timings] { l->run(timings); });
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

// The main process's tracked run, as its updates arrive.
struct RunRelay {
  std::shared_ptr<Client> client = Hub::main()->client();
  std::optional<nlohmann::json> unsent_end;  // an end of the run the main process left to us

  void on_message(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object() || !client) return;
    const auto& update = parsed["update"];
    client->adopt_session(update);
    if (parsed.value("sent", true) == false) unsent_end = update;
  }

  // The link is gone: a run that ended normally was reported by the main process or is sent now;
  // one that never said how it ended ends as "abnormal".
  void on_link_end() {
    if (!client) return;
    if (unsent_end) {
      Envelope envelope;
      envelope.add_json_item("session", *unsent_end);
      client->send_envelope(std::move(envelope));
      return;
    }
    client->end_session("abnormal");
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

  RunRelay run;
  auto last_message = Clock::now();
  alignas(CrashRequest) char message[kMaxMessage];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        last_message + timings.stale_timeout - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{link, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = recv(link, message, sizeof message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the main process is gone
    last_message = Clock::now();
    if (message[0] == kSession) {
      run.on_message(std::string_view(message + 1, static_cast<std::size_t>(n - 1)));
      continue;
    }
    if (message[0] != kCrash || n != static_cast<ssize_t>(sizeof(CrashRequest))) continue;
    CrashRequest req{};
    std::memcpy(&req, message, sizeof req);
    std::string bytes;
    try {
      bytes = dump_process(parent, req);
    } catch (...) {
      bytes.clear();
    }
    std::optional<std::string> path;
    if (!bytes.empty()) path = store_dump(bytes);
    const char done = kDumped;
    send(link, &done, 1, MSG_NOSIGNAL);  // the crash may go on now
    // A dump that could not be stored still goes out, under the default name.
    if (!bytes.empty()) report_dump(path.value_or(""), std::move(bytes));
  }
  ::close(link);
  run.on_link_end();
  return {};
}

}  // namespace crash
