// A library that sets a crash signal's disposition with signal(), bsd_signal(), ssignal(),
// sysv_signal() or sigset() leaves our crash handler first in line, and gets back the
// disposition it would have seen; other signals are the C library's as before.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

#include "crash/signal_chain.hpp"

extern "C" sighandler_t signal_reset_library_set(const char* function, int signo,
                                                 sighandler_t handler);

namespace {

namespace chain = crash::signal_chain;

constexpr const char* kFunctions[] = {"signal",      "bsd_signal",    "ssignal",
                                      "sysv_signal", "__sysv_signal", "sigset"};

void library_handler(int) {}

void say_reported(int, siginfo_t*, void*) {
  constexpr char kLine[] = "crash reported\n";
  (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
}

// What the kernel holds for `signo`.
struct sigaction installed_for(int signo) {
  struct sigaction now {};
  chain::real_sigaction(signo, nullptr, &now);
  return now;
}

bool blocked(int signo) {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

class SignalReset : public ::testing::Test {
 protected:
  void SetUp() override {
    chain::install(&say_reported);
    ours_ = installed_for(SIGSEGV);
    ASSERT_TRUE(ours_.sa_flags & SA_SIGINFO);
  }
  void TearDown() override { chain::remove(); }

  sighandler_t ours() const { return ours_.sa_handler; }
  bool ours_first(int signo) const {
    return installed_for(signo).sa_sigaction == ours_.sa_sigaction;
  }

  struct sigaction ours_ {};
};

TEST_F(SignalReset, ACrashSignalKeepsOurHandlerAndTheCallerSeesWhatItSet) {
  for (const char* function : kFunctions) {
    SCOPED_TRACE(function);
    // Reset to the default: ours stays, and the caller is told ours was there.
    EXPECT_EQ(signal_reset_library_set(function, SIGSEGV, SIG_DFL), ours());
    EXPECT_TRUE(ours_first(SIGSEGV));
    // A handler of its own goes behind ours; the next call hands it back.
    EXPECT_EQ(signal_reset_library_set(function, SIGSEGV, &library_handler), ours());
    EXPECT_TRUE(ours_first(SIGSEGV));
    EXPECT_EQ(signal_reset_library_set(function, SIGSEGV, SIG_IGN), &library_handler);
    EXPECT_TRUE(ours_first(SIGSEGV));
    EXPECT_EQ(signal_reset_library_set(function, SIGSEGV, SIG_DFL), ours());
    EXPECT_TRUE(ours_first(SIGSEGV));
  }
}

TEST_F(SignalReset, SigsetHoldsAndReleasesACrashSignalAndKeepsOurHandler) {
  ASSERT_FALSE(blocked(SIGBUS));
  EXPECT_EQ(signal_reset_library_set("sigset", SIGBUS, SIG_HOLD), ours());
  EXPECT_TRUE(blocked(SIGBUS));
  EXPECT_EQ(signal_reset_library_set("sigset", SIGBUS, SIG_HOLD), SIG_HOLD);
  // Anything but SIG_HOLD releases it, and answers that it was held.
  EXPECT_EQ(signal_reset_library_set("sigset", SIGBUS, SIG_DFL), SIG_HOLD);
  EXPECT_FALSE(blocked(SIGBUS));
  EXPECT_TRUE(ours_first(SIGBUS));
}

TEST_F(SignalReset, OtherSignalsAreSetAsTheCLibrarySetsThem) {
  struct Expected {
    const char* function;
    unsigned flags;
    bool masks_itself;
  };
  const Expected table[] = {{"signal", SA_RESTART, true},
                            {"bsd_signal", SA_RESTART, true},
                            {"ssignal", SA_RESTART, true},
                            {"sysv_signal", SA_RESETHAND | SA_NODEFER, false},
                            {"__sysv_signal", SA_RESETHAND | SA_NODEFER, false},
                            {"sigset", 0, false}};
  for (const auto& e : table) {
    SCOPED_TRACE(e.function);
    EXPECT_EQ(signal_reset_library_set(e.function, SIGUSR1, &library_handler), SIG_DFL);
    const auto set = installed_for(SIGUSR1);
    EXPECT_EQ(set.sa_handler, &library_handler);
    EXPECT_EQ(
        static_cast<unsigned>(set.sa_flags) & (SA_RESTART | SA_RESETHAND | SA_NODEFER | SA_SIGINFO),
        e.flags);
    EXPECT_EQ(sigismember(&set.sa_mask, SIGUSR1) == 1, e.masks_itself);
    EXPECT_EQ(signal_reset_library_set(e.function, SIGUSR1, SIG_DFL), &library_handler);
    EXPECT_EQ(installed_for(SIGUSR1).sa_handler, SIG_DFL);
  }
}

// The real thing: after the reset, a null write is still reported before the process ends.
TEST_F(SignalReset, ANullWriteAfterAResetIsReported) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const char* function : kFunctions) {
    SCOPED_TRACE(function);
    EXPECT_EXIT(
        {
          signal_reset_library_set(function, SIGSEGV, SIG_DFL);
          volatile int* volatile nowhere = nullptr;
          *nowhere = 42;
        },
        ::testing::KilledBySignal(SIGSEGV), "crash reported");
  }
}

}  // namespace
