#include "crash/signal_chain.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

namespace crash::signal_chain {

namespace {

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);

// ----- the C library's definitions --------------------------------------------------------------

constexpr const char* kNextNames[] = {"sigaction",   "signal",        "bsd_signal", "ssignal",
                                      "sysv_signal", "__sysv_signal", "sigset",     "siginterrupt"};
constexpr std::size_t kNextCount = std::size(kNextNames);
std::atomic<void*> g_next[kNextCount];

std::size_t next_index(const char* name) {
  for (std::size_t i = 0; i < kNextCount; ++i)
    if (std::strcmp(kNextNames[i], name) == 0) return i;
  return kNextCount;
}

// The next definition after this executable's: the C library's, also when the executable
// interposes the function itself.
void* look_up_next(std::size_t index) {
  void* fn = dlsym(RTLD_NEXT, kNextNames[index]);
  g_next[index].store(fn, std::memory_order_release);
  return fn;
}

SigactionFn real() {
  static_assert(std::string_view(kNextNames[0]) == "sigaction");
  void* fn = g_next[0].load(std::memory_order_acquire);
  if (!fn) fn = look_up_next(0);
  return fn ? reinterpret_cast<SigactionFn>(fn) : &::sigaction;
}

// ----- the handlers ------------------------------------------------------------------------------

std::mutex g_mutex;  // installs, removals and recorded handlers (never taken in the handler)
std::atomic<bool> g_installed{false};
std::atomic<CrashCallback> g_callback{nullptr};
struct sigaction g_before[NSIG];  // what was there when we installed
struct sigaction g_ours;
// A handler installed after ours: faults go to it first. g_chain_state says whether g_chained
// holds one (odd) and counts every change (in steps of two), so that the signal handler can
// tell a copy that changed under it and drop a one-shot handler only if it is still the one.
struct sigaction g_chained[NSIG];
std::atomic<unsigned> g_chain_state[NSIG];
// siginterrupt() asked for the signal to interrupt system calls.
std::atomic<bool> g_interrupts[NSIG];

unsigned next_state(unsigned state, bool held) {
  return ((state >> 1) + 1) << 1 | (held ? 1u : 0u);
}

// Writers hold g_mutex.
void forget_chained(int signo) {
  g_chain_state[signo].store(next_state(g_chain_state[signo].load(), false),
                             std::memory_order_release);
}
void hold_chained(int signo, const struct sigaction& act) {
  forget_chained(signo);
  g_chained[signo] = act;
  g_chain_state[signo].store(next_state(g_chain_state[signo].load(), true),
                             std::memory_order_release);
}
bool holds_chained(int signo) {
  return g_chain_state[signo].load(std::memory_order_acquire) & 1u;
}

// Ours for the kernel, restarting system calls as the handler behind it asks: whether an
// interrupted call goes on is decided by the flags the kernel holds, not by ours.
void install_ours(int signo) {
  struct sigaction mine = g_ours;
  if (holds_chained(signo) && (g_chained[signo].sa_flags & SA_RESTART)) mine.sa_flags |= SA_RESTART;
  real()(signo, &mine, nullptr);
}

// While a chained handler runs on this thread: the signal it was called for, the frame of our
// handler that called it (on the alternate signal stack; whatever runs inside the chained handler
// lies below it), and whether it gave the fault back to us. A handler that leaves by a jump
// (siglongjmp) never comes back to clear them.
thread_local int t_chain_signo = 0;
thread_local std::uintptr_t t_chain_frame = 0;
thread_local bool t_declined = false;

std::uintptr_t frame_of(void* frame) {
  return reinterpret_cast<std::uintptr_t>(frame);
}

// True when the code whose frame is `here` runs inside the chained handler, as its callee; clears
// what a handler that jumped out left behind (a new signal's frame is no deeper than the one
// that called it).
bool inside_chained_handler(std::uintptr_t here) {
  if (!t_chain_frame) return false;
  stack_t current{};
  if (here < t_chain_frame && sigaltstack(nullptr, &current) == 0 &&
      (current.ss_flags & SS_ONSTACK))
    return true;
  t_chain_frame = 0;
  t_chain_signo = 0;
  return false;
}

bool is_function(const struct sigaction& sa) {
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

bool is_ours(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == g_ours.sa_sigaction;
}

// A copy of the chained handler, and the state it was taken in; nothing when there is none.
std::optional<std::pair<struct sigaction, unsigned>> copy_chained(int signo) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned before = g_chain_state[signo].load(std::memory_order_acquire);
    if (!(before & 1u)) return std::nullopt;
    const struct sigaction copy = g_chained[signo];
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_chain_state[signo].load(std::memory_order_relaxed) == before)
      return std::pair{copy, before};
  }
  return std::nullopt;
}

// Calls the chained handler as the kernel would have: a one-shot handler is dropped before it
// runs, and it runs with the mask it asked for. True when it claimed the fault.
bool pass_to_chained(int signo, siginfo_t* info, void* context, std::uintptr_t our_frame) {
  auto held = copy_chained(signo);
  if (!held || !is_function(held->first)) return false;
  const struct sigaction& chained = held->first;
  if (chained.sa_flags & SA_RESETHAND) {
    unsigned state = held->second;
    g_chain_state[signo].compare_exchange_strong(state, next_state(state, false));
  }
  sigset_t during;
  if (context)
    during = static_cast<ucontext_t*>(context)->uc_sigmask;  // the mask before the signal
  else
    pthread_sigmask(SIG_SETMASK, nullptr, &during);
  sigorset(&during, &during, &chained.sa_mask);
  if (!(chained.sa_flags & SA_NODEFER)) sigaddset(&during, signo);
  sigset_t ours;
  pthread_sigmask(SIG_SETMASK, &during, &ours);

  t_chain_signo = signo;
  t_chain_frame = our_frame;
  t_declined = false;
  if (chained.sa_flags & SA_SIGINFO)
    chained.sa_sigaction(signo, info, context);
  else
    chained.sa_handler(signo);
  t_chain_frame = 0;
  t_chain_signo = 0;

  pthread_sigmask(SIG_SETMASK, &ours, nullptr);
  return !t_declined;
}

void on_signal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const std::uintptr_t here = frame_of(__builtin_frame_address(0));
  if (inside_chained_handler(here)) {
    // A chained handler that does not claim a fault passes it on, once, to the handler it found
    // before its own, which it believes is ours: the fault is then a crash (and info and context
    // may not even be set on this path). Anything else arriving while it runs (a fault of its
    // own, again on every return under SA_NODEFER, or the abort() it calls) is a crash here.
    if (signo == t_chain_signo && !t_declined) {
      t_declined = true;
      errno = saved_errno;
      return;
    }
  } else if (pass_to_chained(signo, info, context, here)) {
    errno = saved_errno;
    return;  // its own fault, dealt with: the thread goes on
  }
  if (auto callback = g_callback.load()) callback(signo, info, context);
  // Let the crash take its course: the default action, and the signal again when it was sent
  // rather than raised by the faulting instruction (that one simply faults again).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  real()(signo, &dfl, nullptr);
  if (!info || info->si_code <= 0) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
  errno = saved_errno;
}

// ----- alternate signal stacks ------------------------------------------------------------------

struct AltStack {
  void* base = nullptr;  // the guard page
  std::size_t size = 0;  // guard page included
};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t alt_stack_size() {
  // Room for our handler and a chained one; the kernel's minimum grows with the CPU's register
  // state.
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  std::size_t size = std::max<std::size_t>(64 * 1024, minimum > 0 ? 4 * minimum : 0);
  return (size + page_size() - 1) / page_size() * page_size();
}

pthread_key_t g_stack_key;
pthread_once_t g_stack_key_once = PTHREAD_ONCE_INIT;

void free_alt_stack(void* data) {
  auto* stack = static_cast<AltStack*>(data);
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(stack->base, stack->size);
  delete stack;
}

void make_stack_key() {
  pthread_key_create(&g_stack_key, &free_alt_stack);
}

}  // namespace

bool is_crash_signal(int signo) {
  return std::find(std::begin(kCrashSignals), std::end(kCrashSignals), signo) !=
         std::end(kCrashSignals);
}

int real_sigaction(int signo, const struct sigaction* act, struct sigaction* oldact) {
  return real()(signo, act, oldact);
}

void* next_definition(const char* name) {
  const std::size_t index = next_index(name);
  if (index == kNextCount) return dlsym(RTLD_NEXT, name);
  void* fn = g_next[index].load(std::memory_order_acquire);
  return fn ? fn : look_up_next(index);
}

std::optional<SignalHandler> intercept_signal(SignalKind kind, int signo, SignalHandler handler) {
  if (signo <= 0 || signo >= NSIG || !is_crash_signal(signo) || handler == SIG_ERR ||
      !g_installed.load())
    return std::nullopt;
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signo);
  struct sigaction previous {};
  if (kind == SignalKind::sigset && handler == SIG_HOLD) {
    sigset_t was_blocked;
    if (sigprocmask(SIG_BLOCK, &just_this, &was_blocked) != 0) return SIG_ERR;
    if (sigismember(&was_blocked, signo)) return SIG_HOLD;
    if (!intercept_sigaction(signo, nullptr, &previous)) return std::nullopt;
    return previous.sa_handler;
  }
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  if (kind == SignalKind::bsd) {
    act.sa_mask = just_this;
    act.sa_flags = SA_RESTART;
    if (g_interrupts[signo].load()) act.sa_flags = 0;
  } else if (kind == SignalKind::sysv) {
    act.sa_flags = SA_RESETHAND | SA_NODEFER;
  }
  if (!intercept_sigaction(signo, &act, &previous)) return std::nullopt;
  if (kind == SignalKind::sigset) {
    sigset_t was_blocked;
    if (sigprocmask(SIG_UNBLOCK, &just_this, &was_blocked) != 0) return SIG_ERR;
    if (sigismember(&was_blocked, signo)) return SIG_HOLD;
  }
  return previous.sa_handler;
}

void ensure_alternate_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  pthread_once(&g_stack_key_once, &make_stack_key);
  const std::size_t usable = alt_stack_size();
  const std::size_t total = usable + page_size();
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return;
  mprotect(base, page_size(), PROT_NONE);  // an overflow of the handler itself faults here
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(base) + page_size();
  ss.ss_size = usable;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(base, total);
    return;
  }
  pthread_setspecific(g_stack_key, new AltStack{base, total});
}

void install(CrashCallback callback) {
  std::lock_guard lock(g_mutex);
  for (std::size_t i = 0; i < kNextCount; ++i)
    if (!g_next[i].load(std::memory_order_acquire)) look_up_next(i);
  g_callback.store(callback);
  ensure_alternate_stack();
  if (g_installed.load()) return;
  g_ours = {};
  g_ours.sa_sigaction = &on_signal;
  g_ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&g_ours.sa_mask);
  for (int signo : kCrashSignals) {
    forget_chained(signo);
    real()(signo, &g_ours, &g_before[signo]);
  }
  g_installed.store(true);
}

void remove() {
  std::lock_guard lock(g_mutex);
  if (!g_installed.load()) return;
  for (int signo : kCrashSignals) {
    real()(signo, holds_chained(signo) ? &g_chained[signo] : &g_before[signo], nullptr);
    forget_chained(signo);
  }
  g_installed.store(false);
  g_callback.store(nullptr);
}

bool installed() {
  return g_installed.load();
}

bool intercept_sigaction(int signo, const struct sigaction* act, struct sigaction* oldact) {
  if (signo <= 0 || signo >= NSIG || !is_crash_signal(signo) || !g_installed.load()) return false;
  if (inside_chained_handler(frame_of(__builtin_frame_address(0)))) {
    // A chained handler giving up on a fault by restoring a disposition: the fault is a crash,
    // and ours stays in place to report it.
    if (act) t_declined = true;
    if (oldact) *oldact = g_ours;
    return true;
  }
  std::lock_guard lock(g_mutex);
  if (oldact) *oldact = holds_chained(signo) ? g_chained[signo] : g_ours;
  if (act) {
    if (is_ours(*act) || !is_function(*act)) {
      // Handing back what it was told was there, or asking for the default: ours alone again.
      forget_chained(signo);
    } else {
      hold_chained(signo, *act);
    }
    install_ours(signo);
  }
  return true;
}

bool intercept_siginterrupt(int signo, bool interrupt) {
  if (signo <= 0 || signo >= NSIG || !is_crash_signal(signo)) return false;
  g_interrupts[signo].store(interrupt);
  if (!g_installed.load()) return false;
  std::lock_guard lock(g_mutex);
  if (holds_chained(signo)) {
    struct sigaction changed = g_chained[signo];
    if (interrupt)
      changed.sa_flags &= ~SA_RESTART;
    else
      changed.sa_flags |= SA_RESTART;
    hold_chained(signo, changed);
  }
  install_ours(signo);
  return true;
}

}  // namespace crash::signal_chain
