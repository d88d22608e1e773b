// The stand-in used off Windows: state files, and real programs started beside a copy of this
// test binary (the copy's own location is where it looks for the sidecar and the service tool).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/service_control/posix_standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = zorvane_ui::service_control;

fs::path fresh_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("zorvane-sc-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a file a launched program writes (the launch itself is not awaited).
std::string wait_for(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return read_file(path);
}

TEST(StandIn, ServiceStatesFromFiles) {
  const auto dir = fresh_dir("states");
  sc::PosixServiceManager manager(dir);
  auto r = sc::query_service_status(manager);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "not_installed");
  for (auto [content, text] :
       {std::pair{"4\n", "running"}, {"1", "stopped"}, {"7", "unknown"}, {"2", "start_pending"}}) {
    write_file(dir / "ZorvaneSvc", content);
    r = sc::query_service_status(manager);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, text);
  }
  write_file(dir / "ZorvaneSvc", "garbage");
  r = sc::query_service_status(manager);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "QueryServiceStatus: The data is invalid. (0x8007000D)");
  // A service name is never a path: the name is fixed, and a look-alike file does not count.
  fs::remove(dir / "ZorvaneSvc");
  write_file(dir / "zorvanesvc", "4");
  EXPECT_EQ(sc::query_service_status(manager).value_or("?"), "not_installed");
  fs::remove_all(dir);
}

TEST(StandIn, LaunchFailuresAsShellExecuteCodes) {
  sc::PosixShell shell;
  const auto dir = fresh_dir("codes");
  auto r = sc::run_elevated(shell, (dir / "absent").string(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "ShellExecuteW failed (code: 2)");
  write_file(dir / "plain", "not a program");
  ::chmod((dir / "plain").c_str(), 0644);
  r = sc::run_elevated(shell, (dir / "plain").string(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "ShellExecuteW failed (code: 5)");
  fs::remove_all(dir);
}

TEST(StandIn, SidecarMissingBesideTheExecutable) {
  auto exe = sc::PosixShell().GetModuleFileNameW();
  ASSERT_TRUE(exe.has_value());
  auto r = sc::run_sidecar_elevated("install");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "sidecar not found at " + fs::path(*exe).parent_path().string() + "/zorvane.exe");
}

// Runs inside the copy of the binary only (see LaunchesBesideACopy).
TEST(StandIn, ChildLaunches) {
  if (!std::getenv("ZORVANE_SC_CHILD")) GTEST_SKIP() << "runs only inside the copied binary";
  for (const char* verb : {"install", "start"}) {
    auto r = sc::run_sidecar_elevated(verb);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  auto r = sc::stop_service();
  ASSERT_TRUE(r.has_value()) << r.error();
}

TEST(StandIn, LaunchesBesideACopy) {
  const auto dir = fresh_dir("copy");
  const auto exe = fs::read_symlink("/proc/self/exe");
  fs::copy_file(exe, dir / "zorvane-ui");
  const auto out = dir / "out";
  fs::create_directories(out);
  // Each stand-in program writes its arguments to a file named after its first one.
  const std::string script = "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"" + out.string() +
                             "/$1.tmp\" && mv \"" + out.string() + "/$1.tmp\" \"" + out.string() +
                             "/$1\"\n";
  for (const char* name : {"zorvane.exe", "sc.exe"}) {
    write_file(dir / name, script);
    ::chmod((dir / name).c_str(), 0755);
  }
  const std::string command = "ZORVANE_SC_CHILD=1 '" + (dir / "zorvane-ui").string() +
                              "' --gtest_filter=StandIn.ChildLaunches >'" +
                              (dir / "child.log").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir / "child.log");
  EXPECT_EQ(wait_for(out / "install"), (dir / "zorvane.exe").string() + "|install|");
  EXPECT_EQ(wait_for(out / "start"), (dir / "zorvane.exe").string() + "|start|");
  EXPECT_EQ(wait_for(out / "stop"), (dir / "sc.exe").string() + "|stop|ZorvaneSvc|");
  fs::remove_all(dir);
}

}  // namespace
