#pragma once
// The crash signals' handler: ours stays first in line for the whole process, also after another
// component (the web engine's JavaScript runtime, a library) installs its own handler for the same
// signals. Such later handlers are kept, the latest first, as the ones we pass each fault to: when
// one returns without handing the fault back, the fault was its own (the engine uses faults on
// purpose) and the thread goes on. Each was told that ours was there before it, so one that hands
// a fault back hands it to us, and we pass it on to the one installed before it; when none is
// left, the fault is a crash.
//
// Every thread runs the handler on an alternate signal stack, so a stack overflow is caught too:
// the main thread's is set up here, every other thread's when it starts (thread_interpose.cpp).

#include <signal.h>

#include <optional>

namespace crash::signal_chain {

// What the crash handler does with a crash before it takes its course (the default action).
// Runs on the crashing thread, inside the signal handler: async-signal-safe code only.
using CrashCallback = void (*)(int signo, siginfo_t* info, void* context);

// The signals a crash raises.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
bool is_crash_signal(int signo);

// Installs the handler for every crash signal (idempotent) and gives the calling thread an
// alternate signal stack.
void install(CrashCallback callback);
// Puts back what was there: the handler another component installed meanwhile, or the one from
// before install().
void remove();
bool installed();

// The sigaction that reaches the C library (never the interposed one).
int real_sigaction(int signo, const struct sigaction* act, struct sigaction* oldact);

// The C library's definition of a function the executable interposes (the next one after the
// executable's own): "sigaction", "signal", "bsd_signal", "ssignal", "sysv_signal",
// "__sysv_signal", "sigset" or "siginterrupt". install() looks them all up, so a call from inside
// a signal handler never has to; before that, the first call looks its own up.
void* next_definition(const char* name);

// The interposed sigaction's work for a crash signal while our handler is installed: records a
// new handler as the one to pass faults to first and answers with what the caller should believe
// was installed before (ours, when it installs a handler; the latest handler when it asks or
// resets). Handing ours back takes the latest handler out; the default or SIG_IGN leaves ours
// alone. True when it took the call; false to pass it to the C library.
//
// A recorded handler is called as the kernel would call it: with its sa_mask and the signal
// blocked (unless SA_NODEFER), dropped before it runs when it is one-shot (SA_RESETHAND), so a
// fault it returns to reaches ours, and with its SA_RESTART deciding whether a system call that
// the signal interrupted goes on.
bool intercept_sigaction(int signo, const struct sigaction* act, struct sigaction* oldact);

// siginterrupt() for a crash signal: kept for the signal() calls that follow, as the C library
// keeps it, and applied to the handler held behind ours. True when it took the call; false to
// pass it to the C library as well.
bool intercept_siginterrupt(int signo, bool interrupt);

// The C library's signal functions set a disposition without passing through the interposed
// sigaction. Their work for a crash signal while our handler is installed, done through the chain
// instead: the disposition gets the flags and mask the function named by `kind` gives it, and the
// answer is what that function would return (the previous handler, SIG_HOLD, or SIG_ERR). Nothing
// when the call is for the C library.
using SignalHandler = void (*)(int);
enum class SignalKind {
  bsd,     // signal(), bsd_signal(), ssignal(): restarting (unless siginterrupt() said otherwise),
           // the signal masked in its handler
  sysv,    // sysv_signal(): one-shot, not masked in its handler
  sigset,  // sigset(): no flags; SIG_HOLD blocks the signal, anything else also unblocks it
};
std::optional<SignalHandler> intercept_signal(SignalKind kind, int signo, SignalHandler handler);

// An alternate signal stack (with a guard page below it) for the calling thread; the thread's
// exit frees it. Does nothing when the thread has one already.
void ensure_alternate_stack();

}  // namespace crash::signal_chain
