// Linked into the program's executables only (never into a library or a sanitizer build):
// this executable's pthread_create and sigaction come first for every library of the process.
//
// pthread_create: every thread, the ones libraries start included (GLib, the web engine,
// libzmq, libcurl), gets an alternate signal stack before its start routine runs, so that a
// stack overflow on it still reaches the crash handler.
// sigaction: a handler another component installs for a crash signal goes behind ours instead of
// replacing it (see signal_chain.hpp). The C library's signal(), bsd_signal(), ssignal(),
// sysv_signal() and sigset() do not call sigaction through its exported name, so they are
// interposed too and do the same for the crash signals; so is siginterrupt(), which changes a
// disposition behind the interposed sigaction as well.

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <new>

#include "crash/signal_chain.hpp"

namespace {

using StartRoutine = void* (*)(void*);
using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

using SignalFn = crash::signal_chain::SignalHandler (*)(int, crash::signal_chain::SignalHandler);

crash::signal_chain::SignalHandler set_disposition(crash::signal_chain::SignalKind kind,
                                                   SignalFn real, int signo,
                                                   crash::signal_chain::SignalHandler handler) {
  if (auto previous = crash::signal_chain::intercept_signal(kind, signo, handler)) return *previous;
  if (!real) {
    errno = ENOSYS;
    return SIG_ERR;
  }
  return real(signo, handler);
}

PthreadCreateFn real_pthread_create() {
  static const auto fn = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return fn;
}

struct Start {
  StartRoutine routine;
  void* arg;
};

void* start_with_alternate_stack(void* data) {
  const Start start = *static_cast<Start*>(data);
  delete static_cast<Start*>(data);
  crash::signal_chain::ensure_alternate_stack();
  return start.routine(start.arg);
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, StartRoutine routine,
                   void* arg) noexcept {
  const auto real = real_pthread_create();
  if (!real) return EAGAIN;
  auto* start = new (std::nothrow) Start{routine, arg};
  if (!start) return real(thread, attr, routine, arg);
  const int rc = real(thread, attr, &start_with_alternate_stack, start);
  if (rc != 0) delete start;
  return rc;
}

int sigaction(int signo, const struct sigaction* act, struct sigaction* oldact) noexcept {
  if (crash::signal_chain::intercept_sigaction(signo, act, oldact)) return 0;
  return crash::signal_chain::real_sigaction(signo, act, oldact);
}

// The C library's definitions are looked up once, when the crash handler is installed (or at a
// first call before that), never from a signal handler that calls one of these.
#define ZORVANE_INTERPOSE_SIGNAL_FUNCTION(name, kind)                                          \
  sighandler_t name(int signo, sighandler_t handler) noexcept {                                \
    const auto real = reinterpret_cast<SignalFn>(crash::signal_chain::next_definition(#name)); \
    return set_disposition(crash::signal_chain::SignalKind::kind, real, signo, handler);       \
  }

ZORVANE_INTERPOSE_SIGNAL_FUNCTION(signal, bsd)
ZORVANE_INTERPOSE_SIGNAL_FUNCTION(bsd_signal, bsd)
ZORVANE_INTERPOSE_SIGNAL_FUNCTION(ssignal, bsd)
ZORVANE_INTERPOSE_SIGNAL_FUNCTION(sysv_signal, sysv)
ZORVANE_INTERPOSE_SIGNAL_FUNCTION(__sysv_signal, sysv)
ZORVANE_INTERPOSE_SIGNAL_FUNCTION(sigset, sigset)

#undef ZORVANE_INTERPOSE_SIGNAL_FUNCTION

int siginterrupt(int signo, int interrupt) noexcept {
  if (crash::signal_chain::intercept_siginterrupt(signo, interrupt != 0)) return 0;
  using SiginterruptFn = int (*)(int, int);
  const auto real =
      reinterpret_cast<SiginterruptFn>(crash::signal_chain::next_definition("siginterrupt"));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(signo, interrupt);
}

}  // extern "C"
