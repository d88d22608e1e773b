#include "crash/minidump_layer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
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
#include "shell/core/fatal.hpp"

extern char** environ;

namespace crash {

namespace {

using Clock = std::chrono::steady_clock;

// Messages on the link (a sequenced-packet socket keeps each one whole).
constexpr char kPing = 'P';
constexpr char kCrash = 'C';
constexpr char kDumped = 'D';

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

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

std::atomic<int> g_link_fd{-1};
std::atomic<int> g_handling{0};  // 0 idle, 1 a thread is reporting, 2 done
struct sigaction g_previous[NSIG];
bool g_installed = false;
CrashRequest g_request;  // static storage: nothing may be allocated inside the handler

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

void on_crash(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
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
  // Let the crash take its course: the previous disposition, and the signal again when it was
  // sent rather than raised by the faulting instruction (that one simply faults again).
  struct sigaction previous = g_previous[signo];
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  sigaction(signo, &previous, nullptr);
  if (!info || info->si_code <= 0) syscall(SYS_tgkill, getpid(), tid, signo);
  errno = saved_errno;
}

void install_crash_handler(int fd) {
  g_link_fd.store(fd);
  if (g_installed) return;
  // The handler must also run when the stack itself overflowed.
  const std::size_t alt_size = 64 * 1024;
  void* alt = mmap(nullptr, alt_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alt != MAP_FAILED) {
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = alt_size;
    sigaltstack(&ss, nullptr);
  }
  for (int signo : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = &on_crash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, &g_previous[signo]);
  }
  g_installed = true;
}

void remove_crash_handler() {
  g_link_fd.store(-1);
  if (!g_installed) return;
  for (int signo : kSignals) sigaction(signo, &g_previous[signo], nullptr);
  g_installed = false;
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

struct MinidumpHandle::Link {
  pid_t reporter = -1;
  int fd = -1;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread ping;

  ~Link() {
    remove_crash_handler();
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    if (ping.joinable()) ping.join();
    if (fd >= 0) ::close(fd);  // the reporter sees the link end and exits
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

std::expected<MinidumpHandle, std::string> start_minidump_main(const MinidumpTimings& timings) {
  const std::string socket_name = new_socket_name();  // a failing random source throws
  sockaddr_un addr{};
  if (!fill_address(addr, socket_name))
    return std::unexpected("socket name too long: " + socket_name);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running executable: " + ec.message());

  const std::string exe_text = exe.string();
  std::string argument = std::string(kReporterArgument) + "=" + socket_name;
  char* child_argv[] = {const_cast<char*>(exe_text.c_str()), argument.data(), nullptr};
  pid_t pid = -1;
  if (const int rc = posix_spawn(&pid, exe_text.c_str(), nullptr, nullptr, child_argv, environ);
      rc != 0)
    return std::unexpected(std::string("cannot start the crash reporter: ") + std::strerror(rc));
  // The reporter reads this process's memory and registers; Yama would refuse it otherwise.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);

  auto give_up = [pid](std::string why) -> std::expected<MinidumpHandle, std::string> {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::unexpected(std::move(why));
  };

  int fd = -1;
  const auto deadline = Clock::now() + timings.connect_timeout;
  for (;;) {
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return give_up(errno_text("socket"));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      return std::unexpected("the crash reporter ended before it could be reached");
    if (Clock::now() + timings.connect_retry > deadline)
      return give_up("no connection to the crash reporter within the time-out");
    std::this_thread::sleep_for(timings.connect_retry);
  }

  auto link = std::make_unique<MinidumpHandle::Link>();
  link->reporter = pid;
  link->fd = fd;
  try {
    auto* l = link.get();
    link->ping = std::thread([l, interval = timings.ping_interval] {
      pthread_setname_np(pthread_self(), "crash-ping");
      std::unique_lock lock(l->mutex);
      while (!l->wake.wait_for(lock, interval, [l] { return l->stop; })) {
        const char ping = kPing;
        send(l->fd, &ping, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
  } catch (const std::system_error&) {
    throw shell::FatalError("failed to spawn thread");
  }
  install_crash_handler(fd);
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

std::expected<void, std::string> run_minidump_reporter(const std::string& socket_name,
                                                       const MinidumpTimings& timings) {
  Hub::main()->configure_scope(
      [](Scope& scope) { scope.set_extra("event.process", "crash-reporter"); });

  const pid_t parent = getppid();
  sockaddr_un addr{};
  if (!fill_address(addr, socket_name))
    return std::unexpected("socket name too long: " + socket_name);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(errno_text("socket"));
  const mode_t old_mask = umask(0177);  // the socket file: owner only
  const int bound = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound != 0 || listen(listener, 4) != 0) {
    auto err = errno_text("cannot serve the crash-report socket");
    ::close(listener);
    return std::unexpected(std::move(err));
  }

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

  auto last_message = Clock::now();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        last_message + timings.stale_timeout - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{link, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    CrashRequest req{};
    const ssize_t n = recv(link, &req, sizeof req, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the main process is gone
    last_message = Clock::now();
    if (req.kind != kCrash || n != static_cast<ssize_t>(sizeof req)) continue;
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
  return {};
}

}  // namespace crash
