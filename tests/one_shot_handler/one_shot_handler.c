// Stands for a library that installs a one-shot crash handler, loaded with LD_PRELOAD: when the
// program starts its event loop (long after its own crash handler is in place), it sets SIGSEGV
// to a handler that writes a line and returns, with the function ONE_SHOT_HANDLER_SET_WITH
// names: "sysv_signal", or "sigaction" with SA_RESETHAND. Under the C library alone the fault
// the handler returns to then ends the process by the default action.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t calls;

static void one_shot(int signo) {
  (void)signo;
  static const char line[] = "one-shot handler: SIGSEGV\n";
  (void)!write(STDERR_FILENO, line, sizeof line - 1);
  // A handler that is called again and again gives up, so a chain that keeps it shows as an
  // exit rather than a process that spins for ever.
  if (++calls == 3) _exit(3);
}

static void set_one_shot_handler(void) {
  const char* with = getenv("ONE_SHOT_HANDLER_SET_WITH");
  if (!with) return;
  if (strcmp(with, "sysv_signal") == 0) {
    sysv_signal(SIGSEGV, one_shot);
  } else if (strcmp(with, "sigaction") == 0) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = one_shot;
    act.sa_flags = SA_RESETHAND;
    sigemptyset(&act.sa_mask);
    sigaction(SIGSEGV, &act, NULL);
  }
}

// The program's call of gtk_main() reaches this definition first.
void gtk_main(void) {
  void (*next)(void) = (void (*)(void))dlsym(RTLD_NEXT, "gtk_main");
  set_one_shot_handler();
  if (next) next();
}
