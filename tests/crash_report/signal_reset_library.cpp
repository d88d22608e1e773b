// Stands for a library the program knows nothing of: it sets signal dispositions with the C
// library's signal functions, called through its own symbol references, as any library does.

#include <signal.h>

#include <cstring>

extern "C" {

sighandler_t bsd_signal(int signo, sighandler_t handler) noexcept;

// Sets `signo` to `handler` with the signal function named `function`; gives its answer.
sighandler_t signal_reset_library_set(const char* function, int signo, sighandler_t handler) {
  if (std::strcmp(function, "signal") == 0) return signal(signo, handler);
  if (std::strcmp(function, "bsd_signal") == 0) return bsd_signal(signo, handler);
  if (std::strcmp(function, "ssignal") == 0) return ssignal(signo, handler);
  if (std::strcmp(function, "sysv_signal") == 0) return sysv_signal(signo, handler);
  if (std::strcmp(function, "__sysv_signal") == 0) return __sysv_signal(signo, handler);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (std::strcmp(function, "sigset") == 0) return sigset(signo, handler);
#pragma GCC diagnostic pop
  return SIG_ERR;
}

}  // extern "C"
