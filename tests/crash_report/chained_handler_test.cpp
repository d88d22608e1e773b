// A handler that a library installs for a crash signal behind ours is called as the kernel would
// call it: one-shot handlers (SA_RESETHAND) are gone once they ran, also when a handler installed
// later passes faults on to them, the signal mask follows its sa_mask and SA_NODEFER, SA_RESTART
// and siginterrupt() decide whether an interrupted system call goes on, and a crash while it
// runs, or after it jumped out, is still reported.

#include <gtest/gtest.h>

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash/signal_chain.hpp"

extern "C" sighandler_t signal_reset_library_set(const char* function, int signo,
                                                 sighandler_t handler);

namespace {

namespace chain = crash::signal_chain;

void say(const char* line) {
  (void)!write(STDERR_FILENO, line, std::char_traits<char>::length(line));
}

void say_reported(int, siginfo_t*, void*) {
  say("crash reported\n");
}

bool blocked(int signo) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

void set_with_sigaction(int signo, void (*handler)(int), int flags, sigset_t mask = {}) {
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = flags;
  act.sa_mask = mask;
  sigaction(signo, &act, nullptr);
}

sigset_t just(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  return set;
}

void set_interrupting(int signo, bool interrupt) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  siginterrupt(signo, interrupt ? 1 : 0);
#pragma GCC diagnostic pop
}

class ChainedHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    chain::install(&say_reported);
  }
  void TearDown() override {
    chain::remove();
    set_interrupting(SIGTRAP, false);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int signo : {SIGSEGV, SIGTRAP, SIGABRT}) chain::real_sigaction(signo, &dfl, nullptr);
  }
};

// Logs and returns; a handler that is called again and again gives up after three calls, so
// that a chain that keeps it shows as an exit rather than a hang.
std::atomic<int> g_one_shot_calls{0};
void one_shot(int) {
  say("one-shot handler\n");
  if (++g_one_shot_calls == 3) _exit(3);
}

TEST_F(ChainedHandler, AOneShotHandlerRunsOnceAndTheFaultItReturnsToIsReported) {
  const std::function<void()> installs[] = {
      [] { signal_reset_library_set("sysv_signal", SIGSEGV, &one_shot); },
      [] { signal_reset_library_set("__sysv_signal", SIGSEGV, &one_shot); },
      [] { set_with_sigaction(SIGSEGV, &one_shot, SA_RESETHAND); },
      [] { set_with_sigaction(SIGSEGV, &one_shot, SA_RESETHAND | SA_NODEFER); },
  };
  for (std::size_t row = 0; row < std::size(installs); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EXIT(
        {
          installs[row]();
          volatile int* volatile nowhere = nullptr;
          *nowhere = 42;
        },
        ::testing::KilledBySignal(SIGSEGV), "^one-shot handler\ncrash reported\n$");
  }
}

// Stands for the web engine's handler, installed after a library's: it claims nothing and calls
// the handler it found before its own, then returns.
struct sigaction g_found_before;
void pass_to_found_before(int signo, siginfo_t* info, void* context) {
  if (g_found_before.sa_flags & SA_SIGINFO)
    g_found_before.sa_sigaction(signo, info, context);
  else
    g_found_before.sa_handler(signo);
}

TEST_F(ChainedHandler, AOneShotHandlerThatALaterHandlerPassesFaultsOnToRunsOnce) {
  EXPECT_EXIT(
      {
        signal_reset_library_set("sysv_signal", SIGSEGV, &one_shot);
        struct sigaction later {};
        later.sa_sigaction = &pass_to_found_before;
        later.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &later, &g_found_before);
        volatile int* volatile nowhere = nullptr;
        *nowhere = 42;
      },
      ::testing::KilledBySignal(SIGSEGV), "^one-shot handler\ncrash reported\n$");
}

// What the handler saw of the thread's signal mask.
std::atomic<bool> g_saw_self_blocked{false};
std::atomic<bool> g_saw_usr1_blocked{false};
void record_mask(int) {
  g_saw_self_blocked = blocked(SIGTRAP);
  g_saw_usr1_blocked = blocked(SIGUSR1);
}

TEST_F(ChainedHandler, TheHandlerRunsWithTheMaskItAskedFor) {
  struct Row {
    const char* what;
    std::function<void()> install;
    bool self_blocked;
    bool usr1_blocked;
  };
  const Row rows[] = {
      {"signal()", [] { signal_reset_library_set("signal", SIGTRAP, &record_mask); }, true, false},
      {"sysv_signal()", [] { signal_reset_library_set("sysv_signal", SIGTRAP, &record_mask); },
       false, false},
      {"sigaction, sa_mask SIGUSR1",
       [] { set_with_sigaction(SIGTRAP, &record_mask, 0, just(SIGUSR1)); }, true, true},
      {"sigaction SA_NODEFER, sa_mask SIGUSR1",
       [] { set_with_sigaction(SIGTRAP, &record_mask, SA_NODEFER, just(SIGUSR1)); }, false, true},
      {"sigaction SA_NODEFER, sa_mask SIGTRAP",
       [] { set_with_sigaction(SIGTRAP, &record_mask, SA_NODEFER, just(SIGTRAP)); }, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.install();
    g_saw_self_blocked = !row.self_blocked;
    g_saw_usr1_blocked = !row.usr1_blocked;
    pthread_kill(pthread_self(), SIGTRAP);
    EXPECT_EQ(g_saw_self_blocked, row.self_blocked);
    EXPECT_EQ(g_saw_usr1_blocked, row.usr1_blocked);
    // Back to the thread's own mask afterwards.
    EXPECT_FALSE(blocked(SIGTRAP));
    EXPECT_FALSE(blocked(SIGUSR1));
  }
}

std::atomic<bool> g_trap_handled{false};
void note_trap(int) {
  g_trap_handled = true;
}

// How a read() that SIGTRAP interrupts on another thread ends: true when it went on and read
// the byte written after the handler ran, false when it failed with EINTR.
bool read_goes_on_after_sigtrap() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  std::atomic<pid_t> tid{0};
  ssize_t got = 0;
  int error = 0;
  std::thread reader([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    char byte;
    got = read(pipe_fds[0], &byte, 1);
    error = errno;
  });
  // Wait until the reader sits in read().
  const std::string in_read = std::to_string(SYS_read) + " ";
  for (int i = 0; i < 5000; ++i) {
    std::string syscall_line;
    if (tid != 0) {
      std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
      std::getline(in, syscall_line);
    }
    if (syscall_line.starts_with(in_read)) break;
    usleep(1000);
  }
  g_trap_handled = false;
  pthread_kill(reader.native_handle(), SIGTRAP);
  while (!g_trap_handled) usleep(1000);
  (void)!write(pipe_fds[1], "x", 1);
  reader.join();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  if (got == 1) return true;
  EXPECT_EQ(got, -1);
  EXPECT_EQ(error, EINTR);
  return false;
}

TEST_F(ChainedHandler, SaRestartAndSiginterruptDecideWhetherAnInterruptedCallGoesOn) {
  struct Row {
    const char* what;
    std::function<void()> install;
    bool goes_on;
  };
  const Row rows[] = {
      {"signal()", [] { signal_reset_library_set("signal", SIGTRAP, &note_trap); }, true},
      {"signal(), then siginterrupt(1)",
       [] {
         signal_reset_library_set("signal", SIGTRAP, &note_trap);
         set_interrupting(SIGTRAP, true);
       },
       false},
      {"siginterrupt(1), then signal()",
       [] {
         set_interrupting(SIGTRAP, true);
         signal_reset_library_set("signal", SIGTRAP, &note_trap);
       },
       false},
      {"siginterrupt(1), signal(), siginterrupt(0)",
       [] {
         set_interrupting(SIGTRAP, true);
         signal_reset_library_set("signal", SIGTRAP, &note_trap);
         set_interrupting(SIGTRAP, false);
       },
       true},
      {"sysv_signal()", [] { signal_reset_library_set("sysv_signal", SIGTRAP, &note_trap); },
       false},
      {"sigaction SA_RESTART", [] { set_with_sigaction(SIGTRAP, &note_trap, SA_RESTART); }, true},
      {"sigaction without SA_RESTART", [] { set_with_sigaction(SIGTRAP, &note_trap, 0); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    set_interrupting(SIGTRAP, false);
    row.install();
    EXPECT_EQ(read_goes_on_after_sigtrap(), row.goes_on);
  }
}

void fault_itself(int) {
  say("handler faults\n");
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

void abort_after_logging(int) {
  say("handler aborts\n");
  std::abort();
}

TEST_F(ChainedHandler, ACrashInsideTheHandlerIsReportedOnce) {
  struct Row {
    const char* what;
    std::function<void()> install;
    int ends_by;
    const char* output;
  };
  const Row rows[] = {
      {"a fault of its own, SA_NODEFER",
       [] { set_with_sigaction(SIGSEGV, &fault_itself, SA_NODEFER); }, SIGSEGV,
       "^handler faults\ncrash reported\n$"},
      {"abort()", [] { set_with_sigaction(SIGSEGV, &abort_after_logging, 0); }, SIGABRT,
       "^handler aborts\ncrash reported\n$"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EXIT(
        {
          alarm(10);  // a chain that loops ends by SIGALRM
          row.install();
          volatile int* volatile nowhere = nullptr;
          *nowhere = 42;
        },
        ::testing::KilledBySignal(row.ends_by), row.output);
  }
}

// Probes memory the way a library does: a fault in the probe jumps back out of the handler.
sigjmp_buf g_probe_jump;
void jump_back(int) {
  siglongjmp(g_probe_jump, 1);
}
bool readable(const volatile int* address) {
  if (sigsetjmp(g_probe_jump, 1) != 0) return false;
  (void)*address;
  return true;
}

TEST_F(ChainedHandler, AHandlerThatJumpsOutHandlesEveryFaultAndLaterCrashesAreReported) {
  EXPECT_EXIT(
      {
        alarm(10);
        set_with_sigaction(SIGSEGV, &jump_back, 0);
        const volatile int* nowhere = nullptr;
        if (!readable(nowhere) && !readable(nowhere)) say("probed twice\n");
        set_with_sigaction(SIGSEGV, SIG_DFL, 0);
        *const_cast<volatile int*>(nowhere) = 42;
      },
      ::testing::KilledBySignal(SIGSEGV), "^probed twice\ncrash reported\n$");
}

}  // namespace
