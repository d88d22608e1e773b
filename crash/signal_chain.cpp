#include "crash/signal_chain.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace crash::signal_chain {

namespace {

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);

SigactionFn resolve_real_sigaction() {
  // The next definition after this executable's: the C library's, also when the executable
  // interposes sigaction itself.
  if (auto* next = reinterpret_cast<SigactionFn>(dlsym(RTLD_NEXT, "sigaction"))) return next;
  return &::sigaction;
}

SigactionFn real() {
  static const SigactionFn fn = resolve_real_sigaction();
  return fn;
}

std::mutex g_mutex;  // installs, removals and recorded handlers (never taken in the handler)
std::atomic<bool> g_installed{false};
std::atomic<CrashCallback> g_callback{nullptr};
struct sigaction g_before[NSIG];  // what was there when we installed
struct sigaction g_ours;
// A handler installed after ours: faults go to it first. Written under g_mutex before the flag.
struct sigaction g_chained[NSIG];
std::atomic<bool> g_has_chained[NSIG];

// The thread is inside a chained handler, and whether that handler gave the fault back to us.
thread_local bool t_in_chain = false;
thread_local bool t_declined = false;

bool is_function(const struct sigaction& sa) {
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

bool is_ours(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == g_ours.sa_sigaction;
}

void on_signal(int signo, siginfo_t* info, void* context) {
  // A chained handler that does not claim a fault passes it on to the handler it found before
  // its own, which it believes is ours: the fault is then a crash (and info and context may not
  // even be set on this path).
  if (t_in_chain) {
    t_declined = true;
    return;
  }
  const int saved_errno = errno;
  if (g_has_chained[signo].load(std::memory_order_acquire)) {
    const struct sigaction chained = g_chained[signo];
    if (is_function(chained)) {
      t_in_chain = true;
      t_declined = false;
      if (chained.sa_flags & SA_SIGINFO)
        chained.sa_sigaction(signo, info, context);
      else
        chained.sa_handler(signo);
      t_in_chain = false;
      if (!t_declined) {
        errno = saved_errno;
        return;  // its own fault, dealt with: the thread goes on
      }
    }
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
  g_callback.store(callback);
  ensure_alternate_stack();
  if (g_installed.load()) return;
  g_ours = {};
  g_ours.sa_sigaction = &on_signal;
  g_ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&g_ours.sa_mask);
  for (int signo : kCrashSignals) {
    g_has_chained[signo].store(false);
    real()(signo, &g_ours, &g_before[signo]);
  }
  g_installed.store(true);
}

void remove() {
  std::lock_guard lock(g_mutex);
  if (!g_installed.load()) return;
  for (int signo : kCrashSignals) {
    const bool chained = g_has_chained[signo].load();
    real()(signo, chained ? &g_chained[signo] : &g_before[signo], nullptr);
    g_has_chained[signo].store(false);
  }
  g_installed.store(false);
  g_callback.store(nullptr);
}

bool installed() {
  return g_installed.load();
}

bool intercept_sigaction(int signo, const struct sigaction* act, struct sigaction* oldact) {
  if (signo <= 0 || signo >= NSIG || !is_crash_signal(signo) || !g_installed.load()) return false;
  if (t_in_chain) {
    // A chained handler giving up on a fault by restoring a disposition: the fault is a crash,
    // and ours stays in place to report it.
    if (act) t_declined = true;
    if (oldact) *oldact = g_ours;
    return true;
  }
  std::lock_guard lock(g_mutex);
  if (oldact) *oldact = g_has_chained[signo].load() ? g_chained[signo] : g_ours;
  if (act) {
    if (is_ours(*act) || !is_function(*act)) {
      // Handing back what it was told was there, or asking for the default: ours alone again.
      g_has_chained[signo].store(false, std::memory_order_release);
    } else {
      g_has_chained[signo].store(false, std::memory_order_release);
      g_chained[signo] = *act;
      g_has_chained[signo].store(true, std::memory_order_release);
    }
  }
  return true;
}

}  // namespace crash::signal_chain
