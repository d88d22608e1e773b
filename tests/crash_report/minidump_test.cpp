// Minidump capture end to end: a real program crashes, its reporter copy dumps it and sends the
// dump, and lldb opens the dump and shows the crashing thread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_server.hpp"
#include "crash/minidump_layer.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A private temporary directory for each test: socket names and the crash folder live there.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zcr-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  ~Child() {
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The next line of its standard output, waiting at most `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Its wait status, or nothing when it did not end within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

// Its standard output (and standard error too, with `with_stderr`) is read through `line()`.
std::unique_ptr<Child> spawn_child(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   bool with_stderr = false) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  auto child = std::make_unique<Child>();
  const int rc = posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  child->out = pipe_fds[0];
  if (rc != 0) child->pid = -1;
  return child;
}

std::map<std::string, std::string> child_env(const TempDir& tmp, const std::string& dsn,
                                             const std::string& mode) {
  return {{"TMPDIR", tmp.path},
          {"ZORVANE_TEST_SENTRY_DSN", dsn},
          {"CRASH_CHILD_MODE", mode},
          {"SENTRY_ENVIRONMENT", "staging"},
          {"SENTRY_RELEASE", "other@9.9.9"},
          {"SENTRY_DSN", "http://k@127.0.0.1:1/1"},
          {"HTTP_PROXY", ""},
          {"http_proxy", ""}};
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() &&
         text[close_paren + 2] == 'Z';
}

std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    pclose(p);
  }
  return out;
}

const crash::EnvelopeItem* item_of(const crash_test::Captured& c, const std::string& type) {
  for (const auto& item : c.envelope.items)
    if (item.type() == type) return &item;
  return nullptr;
}

// The sids of every session update the service got, in order, with their status.
std::vector<std::pair<std::string, std::string>> sessions_of(crash_test::CaptureServer& server) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : server.all()) {
    auto s = c.envelope.json_item("session");
    if (s.is_object()) out.emplace_back(s.value("sid", ""), s.value("status", ""));
  }
  return out;
}

// crash_child started in `mode` against `server`, past its first line, which names the reporter
// it started ("reporter <pid>").
struct StartedChild {
  std::unique_ptr<Child> child;
  pid_t reporter = -1;
};

void start_with_reporter(const TempDir& tmp, crash_test::CaptureServer& server,
                         const std::string& mode, StartedChild& out) {
  out.child = spawn_child({CRASH_CHILD_PATH}, child_env(tmp, server.dsn(), mode));
  ASSERT_TRUE(out.child && out.child->pid > 0);
  auto first = out.child->line();
  ASSERT_TRUE(first && first->starts_with("reporter ")) << first.value_or("(nothing)");
  out.reporter = std::stoi(first->substr(9));
}

// One run, the main process's: begun ("ok") and ended as `ended`, under the same sid.
void expect_one_run_ended_as(crash_test::CaptureServer& server, const std::string& ended) {
  const auto sessions = sessions_of(server);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].second, "ok");
  EXPECT_EQ(sessions[1], std::make_pair(sessions[0].first, ended));
}

struct CrashKind {
  const char* mode;
  int signal;
  const char* frame;  // a frame lldb must name in the crashing thread's backtrace
};

// Each way the main process can crash gives one dump, sent once as a fatal event that carries
// the end of the main process's run, and lldb opens the dump at the crashing thread.
TEST(CrashMinidump, EveryKindOfCrashArrivesAsOneMinidumpEventThatLldbOpens) {
  const CrashKind kinds[] = {
      {"segv", SIGSEGV, "zorvane_test_crash_here"},
      {"overflow-main", SIGSEGV, "zorvane_test_recurse"},
      {"overflow-thread", SIGSEGV, "zorvane_test_recurse"},
      {"abort", SIGABRT, "zorvane_test_abort"},
      {"exception", SIGABRT, "zorvane_test_throw"},
      // A handler installed after ours keeps the faults it owns, and a crash is still ours.
      {"foreign-handler", SIGSEGV, "zorvane_test_recurse"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.mode);
    TempDir tmp;
    crash_test::CaptureServer server;
    StartedChild started;
    ASSERT_NO_FATAL_FAILURE(start_with_reporter(tmp, server, kind.mode, started));
    auto& child = started.child;
    const pid_t pid = child->pid;
    auto crashing = child->line();
    if (crashing == "handled") crashing = child->line();
    ASSERT_TRUE(crashing && crashing->starts_with("crashing ")) << crashing.value_or("(nothing)");
    const std::string tid = crashing->substr(9);

    auto status = child->wait(15s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), kind.signal);

    auto report = server.wait_for([](const crash_test::Captured& c) {
      const auto* a = item_of(c, "attachment");
      return a && a->headers.value("attachment_type", "") == "event.minidump";
    });
    ASSERT_TRUE(report);
    auto event = report->envelope.json_item("event");
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["environment"], "staging");
    EXPECT_EQ(event["release"], "zorvane-ui@0.1.0");
    EXPECT_FALSE(event.contains("extra") && event["extra"].contains("event.process"))
        << event.dump();
    const auto* dump = item_of(*report, "attachment");
    const std::string name = dump->headers["filename"];
    EXPECT_TRUE(name.ends_with(".dmp")) << name;
    ASSERT_GE(dump->payload.size(), 32u);
    EXPECT_EQ(dump->payload.substr(0, 4), "MDMP");

    // The crash ends the main process's run, the one it opened (the reporter opens none).
    auto crashed = report->envelope.json_item("session");
    EXPECT_EQ(crashed["status"], "crashed");
    EXPECT_EQ(crashed["errors"], 1);
    EXPECT_EQ(crashed["init"], false);
    // The reporter ends once the link is gone; everything it had is sent by then.
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(expect_one_run_ended_as(server, "crashed"));

    // Exactly one dump, on the service and on disk: 0600 in a 0700 folder of ours.
    int dumps = 0;
    for (const auto& c : server.all())
      if (item_of(c, "attachment")) ++dumps;
    EXPECT_EQ(dumps, 1);
    const fs::path dir = fs::path(tmp.path) / "Crashes";
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    const fs::path file = dir / name;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string out =
        run_text("timeout 60 lldb --batch -c '" + file.string() + "' '" + CRASH_CHILD_PATH +
                 "' -o 'process status' -o 'thread list' -o 'bt 8' 2>&1");
    EXPECT_NE(out.find("Process " + std::to_string(pid) + " stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("* thread #1: tid = " + tid + ","), std::string::npos) << out;
    const std::string stop =
        std::string("stop reason = signal ") + (kind.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT");
    EXPECT_NE(out.find(stop), std::string::npos) << out;
    const auto bt = out.find("(lldb) bt");
    ASSERT_NE(bt, std::string::npos) << out;
    EXPECT_NE(out.find(kind.frame, bt), std::string::npos) << out;
  }
}

// How the main process's run ends when it does not crash: its normal end (told by the event
// loop's end) or vanishing without a word; either way one run, the main process's.
TEST(CrashMinidump, TheReporterEndsTheMainProcesssRunAsItEnded) {
  const std::pair<const char*, const char*> cases[] = {{"exit", "exited"}, {"vanish", "abnormal"}};
  for (const auto& [mode, ended] : cases) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    crash_test::CaptureServer server;
    StartedChild started;
    ASSERT_NO_FATAL_FAILURE(start_with_reporter(tmp, server, mode, started));
    auto status = started.child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string want = ended;
    ASSERT_TRUE(server.wait_for([&want](const crash_test::Captured& c) {
      auto s = c.envelope.json_item("session");
      return s.is_object() && s["status"] == want;
    }));
    ASSERT_NO_FATAL_FAILURE(expect_one_run_ended_as(server, want));
  }
}

TEST(CrashMinidump, OneReporterCopyWithOneArgumentEndsAfterANormalExit) {
  TempDir tmp;
  crash_test::CaptureServer server;
  StartedChild started;
  ASSERT_NO_FATAL_FAILURE(start_with_reporter(tmp, server, "exit", started));
  auto& child = started.child;
  const pid_t reporter = started.reporter;

  // The child reads the reporter's command line while the reporter surely lives.
  std::vector<std::string> args;
  for (auto l = child->line(); l && *l != "reporter-args end"; l = child->line()) {
    ASSERT_TRUE(l->starts_with("reporter-arg ")) << *l;
    args.push_back(l->substr(13));
  }
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(fs::path(args[0]), fs::canonical(CRASH_CHILD_PATH));
  // The socket lies in a folder of the main process's own, made for it.
  EXPECT_TRUE(std::regex_match(args[1],
                               std::regex("--crash-reporter-server=" + tmp.path +
                                          "/zorvane-link-[A-Za-z0-9]{6}/temp-socket-[0-9a-f]{32}")))
      << args[1];

  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const auto deadline = Clock::now() + 8s;
  while (!process_gone(reporter) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(process_gone(reporter));
  // Its socket file and folder are gone, and the main process's tracked run was begun.
  for (const auto& entry : fs::directory_iterator(tmp.path)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("temp-socket-")) << entry.path();
    EXPECT_FALSE(entry.path().filename().string().starts_with("zorvane-link-")) << entry.path();
  }
  EXPECT_TRUE(server.wait_for([](const crash_test::Captured& c) {
    auto s = c.envelope.json_item("session");
    return s.is_object() && s["init"] == true && s["attrs"]["environment"] == "staging";
  }));
}

// The reporters the main process has now (its live children that serve the crash socket).
std::vector<pid_t> reporters_of(pid_t main_pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find("--crash-reporter-server=") == std::string::npos || process_gone(pid)) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("PPid:") && std::stoi(line.substr(5)) == main_pid) out.push_back(pid);
  }
  return out;
}

// After a crash on SIGUSR2: one dump event, and the run the main process opened ends crashed.
void expect_one_dump_and_a_crashed_run(Child& child, crash_test::CaptureServer& server) {
  auto status = child.wait(20s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << *status;
  ASSERT_TRUE(
      server.wait_for([](const crash_test::Captured& c) { return item_of(c, "attachment"); }));
  std::this_thread::sleep_for(300ms);
  int dumps = 0;
  for (const auto& c : server.all()) dumps += item_of(c, "attachment") != nullptr;
  EXPECT_EQ(dumps, 1);
  expect_one_run_ended_as(server, "crashed");
}

// A stopped main process (a debugger, job control, a frozen machine) sends no pings, but it is
// not dead: its reporter waits, says nothing, and dumps the crash that comes after it resumes.
TEST(CrashMinidump, AStoppedMainProcessKeepsItsReporter) {
  TempDir tmp;
  crash_test::CaptureServer server;
  StartedChild started;
  ASSERT_NO_FATAL_FAILURE(start_with_reporter(tmp, server, "segv-on-usr2", started));
  auto& child = started.child;
  const pid_t reporter = started.reporter;
  ASSERT_EQ(child->line(), "armed");
  ASSERT_EQ(kill(child->pid, SIGSTOP), 0);
  std::this_thread::sleep_for(7s);  // beyond the stale time-out
  EXPECT_FALSE(process_gone(reporter));
  EXPECT_EQ(sessions_of(server).size(), 1u);  // only the run's beginning
  ASSERT_EQ(kill(child->pid, SIGCONT), 0);
  ASSERT_EQ(kill(child->pid, SIGUSR2), 0);
  expect_one_dump_and_a_crashed_run(*child, server);
}

// A reporter that dies is replaced; the next crash is dumped by the new one, on the same run.
TEST(CrashMinidump, AReporterThatDiesIsReplaced) {
  TempDir tmp;
  crash_test::CaptureServer server;
  StartedChild started;
  ASSERT_NO_FATAL_FAILURE(start_with_reporter(tmp, server, "segv-on-usr2", started));
  auto& child = started.child;
  const pid_t reporter = started.reporter;
  ASSERT_EQ(child->line(), "armed");
  ASSERT_EQ(kill(reporter, SIGKILL), 0);
  std::vector<pid_t> now;
  const auto deadline = Clock::now() + 10s;
  while ((now = reporters_of(child->pid), now.empty() || now[0] == reporter) &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], reporter);
  EXPECT_TRUE(process_gone(reporter));  // reaped, not left a zombie child
  ASSERT_EQ(kill(child->pid, SIGUSR2), 0);
  expect_one_dump_and_a_crashed_run(*child, server);
}

// A reporter copy that ends before it ever linked (it could not serve its socket) is replaced
// like one that died later, within the same bound; once none is left, the main process says so
// once and ends its run itself at its normal exit.
TEST(CrashMinidump, AReporterThatNeverLinkedIsReplacedLikeOneThatDied) {
  struct Case {
    const char* failing;
    const char* mode;
    int replaced;  // "starting another (k of 5)" lines
    bool capture_off;
  };
  const Case cases[] = {{"1", "segv-on-usr2", 1, false}, {"6", "exit-on-usr2", 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir tmp;
    crash_test::CaptureServer server;
    auto env = child_env(tmp, server.dsn(), c.mode);
    env["CRASH_CHILD_FAILING_REPORTERS"] = c.failing;
    auto child = spawn_child({CRASH_CHILD_PATH}, env, true);
    ASSERT_TRUE(child && child->pid > 0);
    std::vector<std::string> replaced;
    int off = 0;
    bool armed = false;
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline &&
           !(armed && static_cast<int>(replaced.size()) == c.replaced && off == c.capture_off)) {
      auto l = child->line(1s);
      if (!l) continue;
      armed |= *l == "armed";
      if (l->find("; starting another (") != std::string::npos) replaced.push_back(*l);
      off += l->ends_with("; minidump capture is off from here on");
    }
    ASSERT_TRUE(armed);
    ASSERT_EQ(static_cast<int>(replaced.size()), c.replaced);
    for (int k = 1; k <= c.replaced; ++k)
      EXPECT_TRUE(std::regex_match(replaced[k - 1],
                                   std::regex("crash reporter \\d+ ended; starting another \\(" +
                                              std::to_string(k) + " of 5\\)")))
          << replaced[k - 1];
    ASSERT_EQ(off, c.capture_off ? 1 : 0);
    ASSERT_EQ(kill(child->pid, SIGUSR2), 0);
    if (c.capture_off) {
      auto status = child->wait();
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      EXPECT_FALSE(child->line(300ms));  // and it never said so twice
      ASSERT_TRUE(server.wait_for([](const crash_test::Captured& got) {
        auto s = got.envelope.json_item("session");
        return s.is_object() && s["status"] == "exited";
      }));
      expect_one_run_ended_as(server, "exited");
    } else {
      expect_one_dump_and_a_crashed_run(*child, server);
    }
  }
}

// A child forked without exec inherits the handler and the link; its crash is not the main
// process's: no dump, no event, and the main process's run ends as it ends.
TEST(CrashMinidump, AForkedChildsCrashIsNotReported) {
  TempDir tmp;
  crash_test::CaptureServer server;
  StartedChild started;
  ASSERT_NO_FATAL_FAILURE(start_with_reporter(tmp, server, "fork-segv", started));
  auto& child = started.child;
  EXPECT_EQ(child->line(15s), "child signal 11");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ASSERT_TRUE(server.wait_for([](const crash_test::Captured& c) {
    auto s = c.envelope.json_item("session");
    return s.is_object() && s["status"] == "exited";
  }));
  std::this_thread::sleep_for(300ms);
  for (const auto& c : server.all()) EXPECT_FALSE(item_of(c, "event")) << c.envelope.serialize();
  EXPECT_FALSE(fs::exists(fs::path(tmp.path) / "Crashes"));
  const auto sessions = sessions_of(server);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1], std::make_pair(sessions[0].first, std::string("exited")));
}

TEST(CrashMinidump, FatalErrorAtStartReachesTheServiceBeforeExit) {
  TempDir tmp;
  crash_test::CaptureServer server;
  auto child = spawn_child({CRASH_CHILD_PATH}, child_env(tmp, server.dsn(), "fatal"));
  ASSERT_TRUE(child && child->pid > 0);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101);
  // Sent before the exit: no waiting here.
  std::vector<crash_test::Captured> got = server.all();
  const crash_test::Captured* crash_report = nullptr;
  for (const auto& c : got)
    if (item_of(c, "event")) crash_report = &c;
  ASSERT_TRUE(crash_report);
  auto event = crash_report->envelope.json_item("event");
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "Failed to create ZMQ bridge: \"forced\"");
  EXPECT_EQ(event["release"], "zorvane-ui@0.1.0");
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_EQ(crash_report->envelope.json_item("session")["status"], "crashed");
}

// A socket name that cannot be used (the temporary directory's path is too long for one):
// the main process goes on without minidump capture.
TEST(CrashMinidump, MainProcessRunsOnWithoutAReachableReporter) {
  TempDir tmp;
  const std::string deep = tmp.path + "/" + std::string(120, 'd');
  ASSERT_TRUE(fs::create_directories(deep));
  auto env = child_env(tmp, "http://k@127.0.0.1:1/1", "exit");
  env["TMPDIR"] = deep;
  auto child = spawn_child({CRASH_CHILD_PATH}, env);
  ASSERT_TRUE(child && child->pid > 0);
  auto first = child->line();
  ASSERT_TRUE(first) << "no start-up line";
  EXPECT_TRUE(first->starts_with("no-reporter ")) << *first;
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(CrashMinidump, ReporterThatCannotServeItsSocketEndsInsteadOfStartingUp) {
  TempDir tmp;
  auto child =
      spawn_child({CRASH_CHILD_PATH, "--crash-reporter-server=" + tmp.path + "/no/such/dir/s"},
                  child_env(tmp, "http://k@127.0.0.1:1/1", "exit"));
  ASSERT_TRUE(child && child->pid > 0);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_FALSE(child->line(100ms));  // it never went on with start-up
}

// A main process that ends before its reporter copy runs leaves the copy to another parent: the
// copy goes at once instead of waiting for that one.
TEST(CrashMinidump, AReporterWhoseParentEndedBeforeItRanEndsAtOnce) {
  TempDir tmp;
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  auto env = child_env(tmp, "http://k@127.0.0.1:1/1", "exit");
  env["ZORVANE_CRASH_REPORTER_PARENT"] = std::to_string(ended);
  auto child = spawn_child({CRASH_CHILD_PATH, "--crash-reporter-server=" + tmp.path + "/s"}, env);
  ASSERT_TRUE(child && child->pid > 0);
  auto status = child->wait(3s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(fs::exists(tmp.path + "/s"));
}

// The main process trusts the socket only when the process it started serves it, as this user.
TEST(CrashMinidump, MainProcessChecksWhoServesTheSocket) {
  TempDir tmp;
  const std::string path = tmp.path + "/temp-socket-peer";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // This process listens; a reporter with another pid is expected.
  const std::pair<pid_t, bool> cases[] = {{getpid(), true}, {getppid(), false}, {1, false}};
  for (const auto& [expected_pid, trusted] : cases) {
    auto fd = crash::connect_to_reporter(path, expected_pid);
    EXPECT_EQ(fd.has_value(), trusted) << expected_pid;
    if (fd) close(*fd);
    if (!trusted) {
      EXPECT_EQ(fd.error(), "the crash-report socket is not served by the reporter");
    }
  }
  EXPECT_FALSE(crash::connect_to_reporter(tmp.path + "/nobody-listens", getpid()));
  close(listener);
}

TEST(CrashMinidump, ReporterServesOnlyItsParent) {
  TempDir tmp;
  const std::string socket_name = tmp.path + "/temp-socket-test";
  auto child = spawn_child({CRASH_CHILD_PATH, "--crash-reporter-server=" + socket_name},
                           child_env(tmp, "http://k@127.0.0.1:1/1", "exit"));
  ASSERT_TRUE(child && child->pid > 0);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_name.c_str());
  auto connect_now = [&addr]() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
      close(fd);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  };

  // A stranger (our own child, not the reporter's parent) is turned away.
  const pid_t stranger = fork();
  if (stranger == 0) {
    const int fd = connect_now();
    if (fd < 0) _exit(2);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) _exit(3);
    char c;
    _exit(recv(fd, &c, 1, 0) == 0 ? 0 : 4);
  }
  int stranger_status = -1;
  for (int i = 0; i < 300 && waitpid(stranger, &stranger_status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(WIFEXITED(stranger_status) && WEXITSTATUS(stranger_status) == 0) << stranger_status;

  // The parent is served; when it closes the link the reporter ends with code 0.
  const int fd = connect_now();
  ASSERT_GE(fd, 0);
  const char ping = 'P';
  EXPECT_EQ(send(fd, &ping, 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(child->wait(100ms));  // still serving
  close(fd);
  auto status = child->wait(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
