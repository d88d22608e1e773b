// The crash handler of the main process: runs inside the signal handler, so it lives apart from
// everything that may allocate or lock. It asks the reporter for a dump and waits for it.
#include "crash/crash_handler.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crash/link_protocol.hpp"
#include "crash/signal_chain.hpp"

namespace crash {

namespace {

using namespace link_protocol;

// How long a crashing process waits for its dump before it lets the crash go on.
constexpr int kDumpWaitMs = 10000;

// Everything the handler uses lives in static storage: it allocates nothing and takes no lock.

std::atomic<pid_t> g_installer_pid{0};  // only this process reports through the handler
// The link lives on one fixed descriptor, reserved at arm() and never closed: a new link or an
// unconnected socket is only ever put in its place with dup3. A number the handler read can then
// never name a file that someone else opened since. The generation is odd while a link is in it.
std::atomic<int> g_link_slot{-1};
int g_unconnected = -1;  // what stands in the slot while there is no link
std::atomic<unsigned> g_link_generation{0};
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
  const int fd = connect_and_check_peer(g_addresses[slot].addr, g_addresses[slot].pid);
  if (fd < 0) return -1;
  if (read_replay()) {
    if (g_replay_read.session_size > 0)
      send(fd, g_replay_read.session, g_replay_read.session_size, MSG_NOSIGNAL);
    if (g_replay_read.limits_size > 0)
      send(fd, g_replay_read.limits, g_replay_read.limits_size, MSG_NOSIGNAL);
  }
  return fd;
}

// A descriptor of the handler's own for the link of `generation`, or -1 when there is none. The
// copy keeps that very socket even when the link thread puts another in the slot meanwhile.
int borrow_link(unsigned& generation) {
  generation = g_link_generation.load();
  const int slot = g_link_slot.load();
  if (generation % 2 == 0 || slot < 0) return -1;
  return fcntl(slot, F_DUPFD_CLOEXEC, 0);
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
  unsigned lost = 0;  // the generation whose link ended under us (0: none)
  for (;;) {
    unsigned generation = 0;
    int fd = borrow_link(generation);
    if (fd >= 0 && generation == lost) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      const DumpAsked asked = ask_for_dump(fd);
      ::close(fd);
      if (asked == DumpAsked::answered) return;
      lost = generation;
    } else {
      if (own < 0 && g_reporter_expected.load()) own = connect_from_handler();
      if (own >= 0) {
        if (ask_for_dump(own) == DumpAsked::answered) return;
        ::close(own);
        own = -1;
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

}  // namespace

namespace crash_handler {

void arm() {
  g_installer_pid.store(static_cast<pid_t>(syscall(SYS_getpid)));
  if (g_link_slot.load() < 0) {
    g_unconnected = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (g_unconnected >= 0) g_link_slot.store(fcntl(g_unconnected, F_DUPFD_CLOEXEC, 0));
  }
  // As long as a dump may take: a crash early on a busy machine waits for the reporter to start.
  g_link_wait_ms.store(kDumpWaitMs);
  signal_chain::install(&on_crash);
}

void disarm() {
  signal_chain::remove();
  g_reporter_expected.store(false);
  g_address_slot.store(-1);
  if (g_link_generation.load() % 2 == 1) g_link_generation.fetch_add(1);
}

void publish_reporter_address(const sockaddr_un& addr, pid_t pid) {
  const int slot = g_address_slot.load() == 0 ? 1 : 0;
  g_addresses[slot].addr = addr;
  g_addresses[slot].pid = pid;
  g_address_slot.store(slot, std::memory_order_release);
}

void set_reporter_expected(bool expected) {
  g_reporter_expected.store(expected);
}

int take_link(int fd) {
  const int slot = g_link_slot.load();
  if (slot < 0 || dup3(fd, slot, O_CLOEXEC) < 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  g_link_generation.fetch_add(g_link_generation.load() % 2 == 0 ? 1 : 2);  // odd: linked
  return slot;
}

void drop_link() {
  const int slot = g_link_slot.load();
  if (g_link_generation.load() % 2 == 1) g_link_generation.fetch_add(1);
  if (slot >= 0) dup3(g_unconnected, slot, O_CLOEXEC);
}

void publish_replay(const std::string& session, const std::string& limits) {
  g_replay_sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: being written
  g_replay.session_size = std::min(session.size(), kMaxMessage);
  std::memcpy(g_replay.session, session.data(), g_replay.session_size);
  g_replay.limits_size = std::min(limits.size(), kMaxMessage);
  std::memcpy(g_replay.limits, limits.data(), g_replay.limits_size);
  g_replay_sequence.fetch_add(1, std::memory_order_release);
}

bool crash_in_progress() {
  return g_handling.load() != 0;
}

}  // namespace crash_handler

}  // namespace crash
