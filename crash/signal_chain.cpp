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

// The same, looked up only the first time.
void* next_at(std::size_t index) {
  void* fn = g_next[index].load(std::memory_order_acquire);
  return fn ? fn : look_up_next(index);
}

SigactionFn real() {
  static_assert(std::string_view(kNextNames[0]) == "sigaction");
  void* fn = next_at(0);
  return fn ? reinterpret_cast<SigactionFn>(fn) : &::sigaction;
}

// ----- the handlers ------------------------------------------------------------------------------

std::mutex g_mutex;  // installs, removals and recorded handlers (never taken in the handler)
std::atomic<bool> g_installed{false};
std::atomic<CrashCallback> g_callback{nullptr};
struct sigaction g_before[NSIG];  // what was there when we installed
struct sigaction g_ours;

// The handlers installed after ours, the latest last: a fault goes to the latest first. Each was
// told that ours was there before it, so one that does not claim a fault passes it back to us,
// and we pass it on to the one installed before it, down to ours.
constexpr int kMaxChained = 8;
struct Chain {
  int count = 0;
  struct sigaction level[kMaxChained];
};
Chain g_chains[NSIG];
// Per signal: bit k marks level k as dropped (a one-shot handler that was called); the bits from
// kChangeShift up count the writers' changes, odd while one is being written. The signal handler
// reads a chain without a lock and marks a level only if nothing changed since it read it.
constexpr int kChangeShift = 8;
std::atomic<std::uint64_t> g_chain_states[NSIG];
// siginterrupt() asked for the signal to interrupt system calls.
std::atomic<bool> g_interrupts[NSIG];

bool is_function(const struct sigaction& sa) {
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

bool is_ours(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == g_ours.sa_sigaction;
}

bool dropped(std::uint64_t state, int level) {
  return (state >> level) & 1u;
}

// The highest level below `below` that is not dropped, or -1.
int live_level_below(const Chain& chain, std::uint64_t state, int below) {
  for (int level = std::min(below, chain.count) - 1; level >= 0; --level)
    if (!dropped(state, level)) return level;
  return -1;
}

// Writers hold g_mutex. Changes `signo`'s chain with the dropped levels taken out first.
template <typename Change>
void change_chain(int signo, Change change) {
  auto& state = g_chain_states[signo];
  std::uint64_t before = state.load();
  const std::uint64_t writing = ((before >> kChangeShift) + 1) << kChangeShift;
  while (!state.compare_exchange_weak(before, writing | (before & 0xffu))) {
  }
  Chain& chain = g_chains[signo];
  int kept = 0;
  for (int level = 0; level < chain.count; ++level)
    if (!dropped(before, level)) chain.level[kept++] = chain.level[level];
  chain.count = kept;
  change(chain);
  state.store(writing + (std::uint64_t{1} << kChangeShift), std::memory_order_release);
}

// The handler the caller should believe is installed: the latest live one, or ours.
struct sigaction current_handler(int signo) {
  const Chain& chain = g_chains[signo];
  const int top = live_level_below(chain, g_chain_states[signo].load(), chain.count);
  return top >= 0 ? chain.level[top] : g_ours;
}

// Ours for the kernel, restarting system calls as the latest handler asks: whether an
// interrupted call goes on is decided by the flags the kernel holds, not by ours.
void install_ours(int signo) {
  struct sigaction mine = g_ours;
  if (current_handler(signo).sa_flags & SA_RESTART) mine.sa_flags |= SA_RESTART;
  real()(signo, &mine, nullptr);
}

// A copy of `signo`'s chain and the state it was taken in, made inside the signal handler.
bool copy_chain(int signo, Chain& copy, std::uint64_t& state) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    state = g_chain_states[signo].load(std::memory_order_acquire);
    if ((state >> kChangeShift) & 1u) continue;  // being written
    std::memcpy(&copy, &g_chains[signo], sizeof copy);
    // A read that stays after the copy (a release read-modify-write that changes nothing).
    if (g_chain_states[signo].fetch_add(0, std::memory_order_acq_rel) == state) return true;
  }
  return false;
}

// Marks a one-shot level as dropped, unless the chain changed since it was read.
void drop_level(int signo, std::uint64_t state, int level) {
  auto& current = g_chain_states[signo];
  const std::uint64_t change = state >> kChangeShift;
  while (!current.compare_exchange_weak(state, state | (std::uint64_t{1} << level)))
    if ((state >> kChangeShift) != change) return;
}

// While a chained handler runs on this thread: the signal, its level, the frame of our handler
// that called it (on the alternate signal stack; whatever runs inside the chained handler lies
// below it) with the signal's own info and context, whether it already passed the signal back
// to us, and whether it gave the fault up. A handler that leaves by a jump (siglongjmp) never
// comes back to clear them.
struct ChainCall {
  int signo = 0;
  int level = -1;
  std::uintptr_t frame = 0;
  siginfo_t* info = nullptr;
  void* context = nullptr;
  bool passed_back = false;
  bool declined = false;
};
thread_local ChainCall t_call;

std::uintptr_t frame_of(void* frame) {
  return reinterpret_cast<std::uintptr_t>(frame);
}

// True when the code whose frame is `here` runs inside a chained handler, as its callee; clears
// what a handler that jumped out left behind (a new signal's frame is no deeper than the one
// that called it).
bool inside_chained_handler(std::uintptr_t here) {
  if (!t_call.frame) return false;
  // Handlers run on the thread's alternate stack when it has one: code off it is not inside.
  stack_t current{};
  const bool off_alternate_stack = sigaltstack(nullptr, &current) == 0 &&
                                   !(current.ss_flags & SS_DISABLE) &&
                                   !(current.ss_flags & SS_ONSTACK);
  if (here < t_call.frame && !off_alternate_stack) return true;
  t_call = {};
  return false;
}

// Calls level `level` of the chain as the kernel would have: a one-shot handler is dropped
// before it runs, and it runs with the mask it asked for on top of the one the signal found.
// True when it claimed the fault.
bool call_level(int signo, siginfo_t* info, void* context, const Chain& chain, std::uint64_t state,
                int level, std::uintptr_t our_frame) {
  const struct sigaction& handler = chain.level[level];
  if (!is_function(handler) || is_ours(handler)) return false;
  if (handler.sa_flags & SA_RESETHAND) drop_level(signo, state, level);
  sigset_t during;
  if (context)
    during = static_cast<ucontext_t*>(context)->uc_sigmask;
  else
    pthread_sigmask(SIG_SETMASK, nullptr, &during);
  sigorset(&during, &during, &handler.sa_mask);
  if (!(handler.sa_flags & SA_NODEFER)) sigaddset(&during, signo);
  sigset_t ours;
  pthread_sigmask(SIG_SETMASK, &during, &ours);

  const ChainCall outer = t_call;
  t_call = {signo, level, our_frame, info, context, false, false};
  if (handler.sa_flags & SA_SIGINFO)
    handler.sa_sigaction(signo, info, context);
  else
    handler.sa_handler(signo);
  const bool claimed = !t_call.declined;
  t_call = outer;

  pthread_sigmask(SIG_SETMASK, &ours, nullptr);
  return claimed;
}

// Gives the signal to the live level below `below` (the whole chain: kMaxChained). True when one
// claimed it; false when none did or there is none.
bool pass_down(int signo, siginfo_t* info, void* context, int below, std::uintptr_t our_frame) {
  Chain chain;
  std::uint64_t state = 0;
  if (!copy_chain(signo, chain, state)) return false;
  const int level = live_level_below(chain, state, below);
  return level >= 0 && call_level(signo, info, context, chain, state, level, our_frame);
}

void on_signal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const std::uintptr_t here = frame_of(__builtin_frame_address(0));
  if (inside_chained_handler(here)) {
    // A chained handler that does not claim a fault passes it back, once, to the handler it was
    // told was there before it: the one installed before it gets it (with the signal's own info
    // and context: a handler passing it back may not even give them), and with none left, the
    // fault is a crash. Anything else arriving while it runs (a fault of its own, again on every
    // return under SA_NODEFER, or the abort() it calls) is a crash here.
    if (signo == t_call.signo && !t_call.passed_back) {
      t_call.passed_back = true;
      if (!pass_down(signo, t_call.info, t_call.context, t_call.level, here))
        t_call.declined = true;
      errno = saved_errno;
      return;
    }
  } else if (pass_down(signo, info, context, kMaxChained, here)) {
    errno = saved_errno;
    return;  // a handler's own fault, dealt with: the thread goes on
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
  return index == kNextCount ? dlsym(RTLD_NEXT, name) : next_at(index);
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
  for (std::size_t i = 0; i < kNextCount; ++i) next_at(i);
  g_callback.store(callback);
  ensure_alternate_stack();
  if (g_installed.load()) return;
  g_ours = {};
  g_ours.sa_sigaction = &on_signal;
  g_ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&g_ours.sa_mask);
  for (int signo : kCrashSignals) {
    change_chain(signo, [](Chain& chain) { chain.count = 0; });
    real()(signo, &g_ours, &g_before[signo]);
  }
  g_installed.store(true);
}

void remove() {
  std::lock_guard lock(g_mutex);
  if (!g_installed.load()) return;
  for (int signo : kCrashSignals) {
    const struct sigaction latest = current_handler(signo);
    real()(signo, is_ours(latest) ? &g_before[signo] : &latest, nullptr);
    change_chain(signo, [](Chain& chain) { chain.count = 0; });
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
    if (act) t_call.declined = true;
    if (oldact) *oldact = g_ours;
    return true;
  }
  std::lock_guard lock(g_mutex);
  const struct sigaction latest = current_handler(signo);
  if (oldact) *oldact = latest;
  if (!act) return true;
  if (is_ours(*act)) {
    // Handing back what it was told was there: the latest handler goes, the one before is back.
    change_chain(signo, [](Chain& chain) { chain.count = std::max(0, chain.count - 1); });
  } else if (!is_function(*act)) {
    // The default, or ignoring the signal: ours alone again.
    change_chain(signo, [](Chain& chain) { chain.count = 0; });
  } else {
    change_chain(signo, [&act](Chain& chain) {
      // A handler installed again moves to the top; the oldest goes when the chain is full.
      int kept = 0;
      for (int level = 0; level < chain.count; ++level)
        if (chain.level[level].sa_handler != act->sa_handler)
          chain.level[kept++] = chain.level[level];
      if (kept == kMaxChained) {
        std::move(chain.level + 1, chain.level + kept, chain.level);
        --kept;
      }
      chain.level[kept++] = *act;
      chain.count = kept;
    });
    // It passes what it does not claim back to ours, which passes it on to the one before.
    if (oldact && is_function(latest)) *oldact = g_ours;
  }
  install_ours(signo);
  return true;
}

bool intercept_siginterrupt(int signo, bool interrupt) {
  if (signo <= 0 || signo >= NSIG || !is_crash_signal(signo)) return false;
  g_interrupts[signo].store(interrupt);
  if (!g_installed.load()) return false;
  std::lock_guard lock(g_mutex);
  change_chain(signo, [interrupt](Chain& chain) {
    if (chain.count == 0) return;
    auto& flags = chain.level[chain.count - 1].sa_flags;
    flags = interrupt ? (flags & ~SA_RESTART) : (flags | SA_RESTART);
  });
  install_ours(signo);
  return true;
}

}  // namespace crash::signal_chain
