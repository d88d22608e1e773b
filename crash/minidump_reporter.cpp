// The reporter copy: a second copy of the program that serves the main process's link, dumps the
// main process when it crashes and reports the dump, and ends the main process's run when it
// goes. Kept apart because none of it runs in the main process.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ucontext.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "crash/envelope.hpp"
#include "crash/link_protocol.hpp"
#include "crash/minidump.hpp"
#include "crash/minidump_layer.hpp"

namespace crash {

namespace {

using namespace link_protocol;

using Clock = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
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

namespace {
constexpr std::string_view kSocketFolderPrefix = "zorvane-link-";
}  // namespace

std::expected<std::filesystem::path, std::string> new_socket_folder(
    const std::filesystem::path& temp_dir) {
  std::string name = (temp_dir / kSocketFolderPrefix).string() + "XXXXXX";
  if (!mkdtemp(name.data())) return std::unexpected(errno_text("cannot make the socket folder"));
  return std::filesystem::path(name);
}

std::string new_socket_name(const std::filesystem::path& folder) {
  return (folder / ("temp-socket-" + new_uuid())).string();
}

std::filesystem::path crash_directory() {
  return std::filesystem::temp_directory_path() / "Crashes";
}

// ----- dumping the main process ------------------------------------------------------------------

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

// The process that started this copy, as it named itself, else the parent (taken out of the
// environment).
pid_t take_parent() {
  const char* text = std::getenv(kParentVariable);
  long value = 0;
  if (text) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    if (!end || *end != '\0') value = 0;
  }
  unsetenv(kParentVariable);
  return value > 0 ? static_cast<pid_t>(value) : getppid();
}

// The main process's tracked run and rate limits, as its messages arrive.
struct RunRelay {
  std::shared_ptr<Client> client = Hub::main()->client();
  bool exiting = false;        // the main process ended its run normally and is exiting
  nlohmann::json last_update;  // the run as the main process last told it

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
    last_update = std::move(update);
  }

  // A crash of the main process that no dump reports still ends its run as crashed, counted
  // like one with a dump.
  void on_crash_without_dump() {
    auto state = client ? client->session_state() : std::nullopt;
    if (!state || state->first != "ok" || !last_update.is_object()) return;
    auto update = last_update;
    update["status"] = "ok";
    update["errors"] = state->second + 1;
    client->adopt_session(update);
    client->end_session("crashed");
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

  const pid_t parent = take_parent();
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

  // The parent's end, seen also when a child it forked still holds the link open. One that
  // ended before this copy looked is no parent of it any more.
  const int parent_fd = pidfd_open(parent);
  auto parent_alive = [&] {
    if (getppid() != parent) return false;
    if (parent_fd < 0) return true;
    pollfd p{parent_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  };
  // Without a pidfd the parent is looked at every stale time-out.
  const int idle_wait = parent_fd >= 0 ? -1 : static_cast<int>(timings.stale_timeout.count());

  // Wait for the parent as long as it lives, however long it is stopped; anyone else is turned
  // away.
  int link = -1;
  while (link < 0) {
    // A parent that is gone may still have left its connection (a crash before the link).
    const bool alive = parent_alive();
    pollfd p[2] = {{listener, POLLIN, 0}, {parent_fd, POLLIN, 0}};
    const int r = poll(p, alive && parent_fd >= 0 ? 2 : 1, alive ? idle_wait : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (!(p[0].revents & POLLIN)) {
      if (alive) continue;
      break;
    }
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
  // The folder the main process made for the socket goes with it (the main process removes it
  // too, unless it crashed before it was linked).
  const auto folder = std::filesystem::path(socket_name).parent_path();
  if (folder.filename().string().starts_with(kSocketFolderPrefix)) rmdir(folder.c_str());
  if (link < 0) {
    if (parent_fd >= 0) ::close(parent_fd);
    return {};
  }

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
    // Only a thread of the parent can be dumped as the parent's crash. A parent that is gone by
    // the time the request is read (this process was stopped) cannot be dumped any more, but its
    // run still ends as crashed.
    const bool gone = !parent_alive();
    const std::string task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(req.tid);
    const bool of_parent = !gone && access(task.c_str(), F_OK) == 0;
    std::string bytes;
    if (of_parent) {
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
    if (!bytes.empty())
      report_dump(path.value_or(""), std::move(bytes));
    else if (gone || of_parent)
      run.on_crash_without_dump();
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
