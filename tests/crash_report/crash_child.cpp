// A small program that starts crash reporting the way the real one does, then ends the way
// CRASH_CHILD_MODE says. Its reporter copy is this same executable.

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash/minidump_layer.hpp"
#include "crash/startup.hpp"
#include "shell/core/fatal.hpp"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void say_tid(const char* what) {
  say(std::string(what) + " " + std::to_string(static_cast<long>(syscall(SYS_gettid))));
}

}  // namespace

extern "C" {

[[gnu::noinline]] void zorvane_test_crash_here(volatile int* target) {
  *target = 42;  // target is null
  std::printf("not reached\n");
}

// Recurses until the stack runs out (the flag is never cleared).
volatile bool g_keep_going = true;
[[gnu::noinline]] int zorvane_test_recurse(int depth) {
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (!g_keep_going) return frame[0];
  return zorvane_test_recurse(depth + 1) + frame[0];
}

[[gnu::noinline]] void zorvane_test_abort() {
  std::abort();
}

[[gnu::noinline]] void zorvane_test_throw() {
  throw std::runtime_error("forced");
}

}  // extern "C"

namespace {

// Stands in for the web engine's JavaScript runtime: installed after the crash handler, it
// claims faults on one page of its own (it makes the page accessible and lets the access run
// again) and hands every other fault to the handler it found, the way that runtime does.
struct sigaction g_found;
void* g_owned_page = nullptr;

void foreign_handler(int signo, siginfo_t* info, void* context) {
  auto* addr = static_cast<char*>(info->si_addr);
  auto* page = static_cast<char*>(g_owned_page);
  if (addr >= page && addr < page + 4096) {
    mprotect(g_owned_page, 4096, PROT_READ | PROT_WRITE);
    return;
  }
  if (g_found.sa_flags == SA_SIGINFO)
    g_found.sa_sigaction(signo, info, context);
  else if (g_found.sa_handler != SIG_DFL && g_found.sa_handler != SIG_IGN)
    g_found.sa_handler(signo);
  else
    signal(signo, SIG_DFL);
}

void install_foreign_handler() {
  g_owned_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  struct sigaction sa {};
  sa.sa_sigaction = &foreign_handler;
  sa.sa_flags = SA_SIGINFO;  // and no alternate stack
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_found);
  sigaction(SIGBUS, &sa, nullptr);
}

void on_worker(void (*body)()) {
  std::thread(body).join();
}

volatile sig_atomic_t g_go = 0;

// Waits for SIGUSR2 (the test decides when).
void wait_for_usr2() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_go = 1; };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, nullptr);
  say("armed");
  while (!g_go) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Crashes on the main thread at SIGUSR2.
void crash_on_usr2() {
  wait_for_usr2();
  say_tid("crashing");
  zorvane_test_crash_here(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The first CRASH_CHILD_FAILING_REPORTERS reporter copies end at once, as one does whose socket
  // cannot be served.
  if (const char* failing = std::getenv("CRASH_CHILD_FAILING_REPORTERS");
      failing && crash::reporter_socket_name(argc, argv)) {
    const std::string tally = std::string(std::getenv("TMPDIR")) + "/failed-reporters";
    std::string failed;
    std::getline(std::ifstream(tally), failed);
    if (failed.size() < std::stoul(failing)) {
      std::ofstream(tally) << failed << 'x';
      std::fprintf(stderr, "crash reporter: cannot serve the crash-report socket: forced\n");
      std::_Exit(1);
    }
  }
  auto reporting = crash::start_crash_reporting(argc, argv);
  if (reporting.minidump && reporting.minidump->wait_linked(std::chrono::seconds(5)))
    say("reporter " + std::to_string(reporting.minidump->reporter_pid()));
  else if (reporting.minidump)
    say("no-reporter link failed");
  else
    say("no-reporter " + reporting.minidump.error());

  const std::string mode = std::getenv("CRASH_CHILD_MODE") ? std::getenv("CRASH_CHILD_MODE") : "";
  if (mode == "segv") {
    on_worker([] {
      say_tid("crashing");
      volatile int* nowhere = nullptr;
      zorvane_test_crash_here(nowhere);
    });
  } else if (mode == "overflow-main") {
    say_tid("crashing");
    zorvane_test_recurse(0);
  } else if (mode == "overflow-thread") {
    on_worker([] {
      say_tid("crashing");
      zorvane_test_recurse(0);
    });
  } else if (mode == "abort") {
    say_tid("crashing");
    zorvane_test_abort();
  } else if (mode == "exception") {
    on_worker([] {
      say_tid("crashing");
      zorvane_test_throw();
    });
  } else if (mode == "foreign-handler") {
    // The foreign handler keeps its own faults; a stack overflow is still ours to report.
    install_foreign_handler();
    static_cast<volatile char*>(g_owned_page)[10] = 1;
    say("handled");
    say_tid("crashing");
    zorvane_test_recurse(0);
  } else if (mode == "fatal") {
    shell::report_fatal_error("Failed to create ZMQ bridge: \"forced\"");
    reporting.shutdown();
    std::_Exit(101);
  } else if (mode == "exit") {
    // The reporter's command line, read while this process keeps it alive (it ends with the link).
    if (reporting.minidump) {
      std::ifstream file("/proc/" + std::to_string(reporting.minidump->reporter_pid()) +
                         "/cmdline");
      for (std::string arg; std::getline(file, arg, '\0');) say("reporter-arg " + arg);
      say("reporter-args end");
    }
    // A normal end: the run ends as the event loop's end says, then the process simply exits;
    // nothing is released or closed first.
    reporting.end_run_at_exit();
    std::fflush(nullptr);
    std::_Exit(0);
  } else if (mode == "segv-on-usr2") {
    crash_on_usr2();
  } else if (mode == "exit-on-usr2") {
    wait_for_usr2();
    reporting.end_run_at_exit();
    std::fflush(nullptr);
    std::_Exit(0);
  } else if (mode == "fork-segv") {
    // A library forks without exec and its child crashes; then this process ends normally.
    const pid_t forked = fork();
    if (forked == 0) zorvane_test_crash_here(nullptr);
    int status = 0;
    waitpid(forked, &status, 0);
    say("child signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    reporting.end_run_at_exit();
    std::fflush(nullptr);
    std::_Exit(0);
  } else if (mode == "vanish") {
    // Gone without a word (as when killed).
    std::fflush(nullptr);
    std::_Exit(0);
  } else if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  return 0;
}
