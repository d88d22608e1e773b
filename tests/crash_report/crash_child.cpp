// A small program that starts crash reporting the way the real one does, then ends the way
// CRASH_CHILD_MODE says. Its reporter copy is this same executable.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "crash/startup.hpp"
#include "shell/core/fatal.hpp"

extern "C" [[gnu::noinline]] void zorvane_test_crash_here(volatile int* target) {
  *target = 42;  // target is null
  std::printf("not reached\n");
}

int main(int argc, char** argv) {
  auto reporting = crash::start_crash_reporting(argc, argv);
  if (reporting.minidump)
    std::printf("reporter %d\n", static_cast<int>(reporting.minidump->reporter_pid()));
  else
    std::printf("no-reporter %s\n", reporting.minidump.error().c_str());
  std::fflush(stdout);

  const std::string mode = std::getenv("CRASH_CHILD_MODE") ? std::getenv("CRASH_CHILD_MODE") : "";
  if (mode == "segv") {
    std::thread([] {
      std::printf("crashing %ld\n", static_cast<long>(syscall(SYS_gettid)));
      std::fflush(stdout);
      volatile int* nowhere = nullptr;
      zorvane_test_crash_here(nowhere);
    }).join();
  } else if (mode == "fatal") {
    shell::report_fatal_error("Failed to create ZMQ bridge: \"forced\"");
    reporting.shutdown();
    std::_Exit(101);
  } else if (mode == "exit") {
    // A normal end: the process simply exits, nothing is released or closed first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fflush(nullptr);
    std::_Exit(0);
  } else if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  return 0;
}
