// Linked into the program's executables only (never into a library or a sanitizer build):
// this executable's pthread_create and sigaction come first for every library of the process.
//
// pthread_create: every thread, the ones libraries start included (GLib, the web engine,
// libzmq, libcurl), gets an alternate signal stack before its start routine runs, so that a
// stack overflow on it still reaches the crash handler.
// sigaction: a handler another component installs for a crash signal goes behind ours instead of
// replacing it (see signal_chain.hpp).

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <new>

#include "crash/signal_chain.hpp"

namespace {

using StartRoutine = void* (*)(void*);
using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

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

}  // extern "C"
