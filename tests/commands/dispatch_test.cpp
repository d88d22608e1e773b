// The dispatcher's names, the inline commands, argument resolution and the reply judgments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/state/app_state.hpp"
#include "support.hpp"

namespace {

using namespace commands_test;
namespace cmd = zorvane_ui::commands;
namespace sc = zorvane_ui::service_control;
namespace proto = zorvane_ui::proto;
using zorvane_ui::state::AppState;
using zorvane_ui::zmq_bridge::BridgeCell;
using zorvane_ui::zmq_bridge::ZmqBridge;

// Stands in for the service manager: `state` and `missing` choose what check_svc_status reports,
// and InlineCommandsAnswerBeforeReturning rebuilds it before each case so one case's setup never
// reaches the next.
class FakeManager : public sc::ServiceManagerApi {
 public:
  // Handed back by every QueryServiceStatus; the default answers "running" and 7 answers "unknown"
  // in the inline cases.
  std::uint32_t state = 4;
  // When set, OpenServiceW gives the zero handle, which check_svc_status reports as
  // "not_installed".
  bool missing = false;
  sc::ScHandle OpenSCManagerW() override { return 1; }
  sc::ScHandle OpenServiceW(sc::ScHandle, std::string_view) override { return missing ? 0 : 2; }
  bool QueryServiceStatus(sc::ScHandle, std::uint32_t& s) override {
    s = state;
    return true;
  }
  void CloseServiceHandle(sc::ScHandle) override {}
  std::uint32_t GetLastError() override { return 1060; }
  std::optional<std::string> FormatMessageW(std::uint32_t) override { return std::nullopt; }
};

// Stands in for the shell: each ShellExecuteW is recorded as "verb file parameters" and answered
// with `result`; in the inline cases 42 counts as success and 5 gives "ShellExecuteW failed (code:
// 5)".
class FakeShell : public sc::ShellApi {
 public:
  std::intptr_t result = 42;
  // Whether the sidecar file exists; false makes install_svc fail before launching anything.
  bool sidecar = true;
  std::vector<std::string> launched;
  std::expected<std::string, std::string> GetModuleFileNameW() override {
    // The expected launches run /opt/zorvane/zorvane.exe, so the sidecar path is built from this
    // module path and path_separator.
    return std::string("/opt/zorvane/ui");
  }
  // stop_svc launches sc.exe from this directory, giving /sys32/sc.exe.
  std::string GetSystemDirectoryW() override { return "/sys32"; }
  bool GetFileAttributesExW(const std::string&) override { return sidecar; }
  std::string path_text(const std::string& path) const override { return path; }
  std::intptr_t ShellExecuteW(std::string_view verb, const std::string& file,
                              const std::string& parameters) override {
    launched.push_back(std::string(verb) + " " + file + " " + parameters);
    return result;
  }
  char path_separator() const override { return '/'; }
};

// A bridge that is never started: exchanges here go through a counting stand-in.
std::shared_ptr<BridgeCell> idle_bridge() {
  // Both endpoints name port 1 and the bridge is never started, so nothing connects; the fixture's
  // exchange replaces every real request.
  auto bridge = ZmqBridge::create({.req = "tcp://127.0.0.1:1", .sub = "tcp://127.0.0.1:1"});
  EXPECT_TRUE(bridge.has_value());
  return std::make_shared<BridgeCell>(std::in_place, std::move(*bridge));
}

// Waits until no task holds the runtime any more, then ends it on this thread, which waits for
// every continuation still queued; a fresh runtime takes its place.
void drain(std::shared_ptr<shell::Runtime>& runtime) {
  // A use count above one means some task still holds a copy of the runtime; polling every 10ms
  // for up to 20s gives slow tasks time to let go.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (runtime.use_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // If a task still holds it, the test fails here rather than ending a runtime that is still in
  // use.
  ASSERT_EQ(runtime.use_count(), 1);
  // The test then holds the only owner, so this assignment is what ends the old runtime and lets a
  // second, late answer still be counted.
  runtime = std::make_shared<shell::Runtime>(2, 2);
}

// Breaks the lock the way a failing holder does: it unwinds while holding it.
template <class T>
void break_lock(shell::Guarded<T>& guarded) {
  // The guard is destroyed while the exception unwinds, and the catch swallows it, so breaking the
  // lock is the only effect; later lock() calls report "poisoned lock".
  try {
    auto held = guarded.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// Every test gets a fresh ManagedStates and runtime; the exchange only records each request and
// replies with zero bytes, so no command reaches a real socket.
class Dispatch : public ::testing::Test {
 public:
  void SetUp() override {
    states = std::make_shared<shell::ManagedStates>();
    context.app = shell::AppHandle(states, nullptr);
    context.runtime = std::make_shared<shell::Runtime>(2, 2);
    context.service_manager = &manager;
    context.shell_api = &shell;
    // Zero bytes make identify fail with "Empty response from identify" and sign-out answer
    // ok:null, as RequestsSent checks.
    context.exchange = [this](std::shared_ptr<BridgeCell>, proto::RequestData request) {
      std::lock_guard lock(sent_mutex);
      sent.push_back(request);
      return std::expected<proto::Bytes, std::string>(proto::Bytes{});
    };
  }
  // Most tests manage both states; ArgumentsResolveInOrder manages them case by case to see which
  // is asked for first.
  void manage_all() {
    states->manage(app_state);
    states->manage(bridge);
  }

  std::shared_ptr<shell::ManagedStates> states;
  std::shared_ptr<AppState> app_state = std::make_shared<AppState>();
  std::shared_ptr<BridgeCell> bridge = idle_bridge();
  FakeManager manager;
  FakeShell shell;
  std::mutex sent_mutex;
  std::vector<proto::RequestData> sent;  // written by the blocking pool; read after answers
  cmd::Context context;
};

// Any name off the list, even with one letter's case changed, a space, a trailing NUL or a suffix,
// makes invoke_handler return false and never answer.
TEST_F(Dispatch, NamesAreComparedByteForByte) {
  manage_all();
  using namespace std::string_literals;
  for (std::string name : std::vector<std::string>{
           "", "ZMQ_IDENTIFY", "Get_ipc_state", "get_ipc_state ", " stop_svc", "zmq_identify2",
           "zmq_", "zmq_login\0"s, "check_svc", "plugin:x|y", "zmq_signout", "get_ipc_statE"}) {
    Answers answers;
    EXPECT_FALSE(cmd::invoke_handler(context, name, nlohmann::json::object(), answers.reply()))
        << name;
    EXPECT_EQ(answers.count(), 0u) << name;
  }
  const std::set<std::string> handled{"zmq_identify",  "zmq_login",        "zmq_sign_out",
                                      "get_ipc_state", "check_svc_status", "install_svc",
                                      "start_svc",     "stop_svc"};
  // Each handled name returns true and answers sooner or later, inline or from a task, so wait()
  // is used rather than count().
  for (const auto& name : handled) {
    Answers answers;
    EXPECT_TRUE(cmd::invoke_handler(context, name, nlohmann::json::object(), answers.reply()))
        << name;
    EXPECT_TRUE(answers.wait().has_value()) << name;
  }
}

TEST_F(Dispatch, InlineCommandsAnswerBeforeReturning) {
  manage_all();
  app_state->lock()->api_endpoint = "http://127.0.0.1:9";
  struct Case {
    const char* name;
    std::function<void(Dispatch&)> setup;
    std::string answer;
    std::string launched;
  };
  const Case cases[] = {
      {"check_svc_status", {}, "ok:\"running\"", ""},
      {"check_svc_status", [](Dispatch& d) { d.manager.state = 7; }, "ok:\"unknown\"", ""},
      {"check_svc_status", [](Dispatch& d) { d.manager.missing = true; }, "ok:\"not_installed\"",
       ""},
      {"install_svc", {}, "ok:null", "runas /opt/zorvane/zorvane.exe install"},
      {"start_svc", {}, "ok:null", "runas /opt/zorvane/zorvane.exe start"},
      {"stop_svc", {}, "ok:null", "runas /sys32/sc.exe stop ZorvaneSvc"},
      {"start_svc", [](Dispatch& d) { d.shell.result = 5; }, "err:ShellExecuteW failed (code: 5)",
       "runas /opt/zorvane/zorvane.exe start"},
      {"install_svc", [](Dispatch& d) { d.shell.sidecar = false; },
       "err:sidecar not found at /opt/zorvane/zorvane.exe", ""},
      {"get_ipc_state",
       {},
       "ok:{\"connected\":false,\"connStatus\":false,\"version\":0,\"apiEndpoint\":\"http://"
       "127.0.0.1:9\",\"authInfo\":null,\"session\":null}",
       ""},
  };
  // Both fakes are rebuilt first so each case starts from their defaults before its own setup.
  for (const auto& c : cases) {
    manager = FakeManager();
    shell = FakeShell();
    if (c.setup) c.setup(*this);
    Answers answers;
    // Page arguments beyond the command's own are ignored.
    ASSERT_TRUE(cmd::invoke_handler(context, c.name, {{"verb", "delete"}}, answers.reply()));
    // A count of one straight after invoke_handler returns shows the answer was given on this
    // thread.
    ASSERT_EQ(answers.count(), 1u) << c.name << ": answered inline";
    EXPECT_EQ(text_of(*answers.wait()), c.answer) << c.name;
    // Only the first launch is compared; an empty string stands for no launch at all.
    EXPECT_EQ(shell.launched.empty() ? "" : shell.launched.front(), c.launched) << c.name;
  }
}

// Each command checks username, then password (present, then a string), then the bridge, then the
// app state, and reports the first failure; the cases leave both states managed where an earlier
// check must fail first.
TEST_F(Dispatch, ArgumentsResolveInOrder) {
  const std::string no_bridge = "state zorvane_ui::zmq_bridge::BridgeCell is not managed";
  const std::string no_state = "state zorvane_ui::state::AppState is not managed";
  struct Case {
    const char* name;
    nlohmann::json args;
    bool bridge, state;
    std::string answer;
  };
  const Case cases[] = {
      {"zmq_login", {}, false, false, "err:command zmq_login: missing required argument username"},
      {"zmq_login",
       {{"username", 1}},
       true,
       true,
       "err:command zmq_login: argument username must be a string"},
      {"zmq_login",
       {{"username", "u"}},
       false,
       false,
       "err:command zmq_login: missing required argument password"},
      {"zmq_login",
       {{"username", "u"}, {"password", nullptr}},
       true,
       true,
       "err:command zmq_login: argument password must be a string"},
      {"zmq_login",
       {{"username", "u"}, {"password", "p"}},
       false,
       false,
       "err:command zmq_login: argument bridge: " + no_bridge},
      {"zmq_login",
       {{"username", "u"}, {"password", "p"}},
       true,
       false,
       "err:command zmq_login: argument appState: " + no_state},
      {"zmq_identify", {}, false, false, "err:command zmq_identify: argument bridge: " + no_bridge},
      {"zmq_sign_out", {}, true, false, "err:command zmq_sign_out: argument appState: " + no_state},
      {"get_ipc_state",
       {},
       true,
       false,
       "err:command get_ipc_state: argument appState: " + no_state},
      // Without an endpoint the sign-in stops before any HTTP request or exchange.
      {"zmq_login",
       {{"username", ""}, {"password", ""}},
       true,
       true,
       "err:Not identified yet -- no API endpoint"},
  };
  for (const auto& c : cases) {
    // A fresh ManagedStates each case, so what an earlier case managed does not carry over.
    states = std::make_shared<shell::ManagedStates>();
    context.app = shell::AppHandle(states, nullptr);
    if (c.bridge) states->manage(bridge);
    if (c.state) states->manage(app_state);
    EXPECT_EQ(call(context, c.name, c.args), c.answer) << c.name << " " << c.args.dump();
  }
  // No case got as far as an exchange, the endpoint-less sign-in included.
  EXPECT_TRUE(sent.empty());
}

TEST_F(Dispatch, NoApplicationYet) {
  // With no states at all, get_ipc_state reports the app state while zmq_sign_out reports the
  // bridge, which it resolves first.
  context.app = shell::AppHandle(nullptr, nullptr);
  EXPECT_EQ(call(context, "get_ipc_state"),
            "err:command get_ipc_state: argument appState: state zorvane_ui::state::AppState is "
            "not managed");
  EXPECT_EQ(call(context, "zmq_sign_out"),
            "err:command zmq_sign_out: argument bridge: state "
            "zorvane_ui::zmq_bridge::BridgeCell is not managed");
}

TEST_F(Dispatch, BrokenBridgeLock) {
  manage_all();
  app_state->lock()->auth_info = zorvane_ui::proto::AuthInfo{"u1", "ann", std::nullopt};
  // The first exchange fails inside, holding the bridge mutex.
  context.exchange = [](std::shared_ptr<BridgeCell> cell, proto::RequestData) {
    auto guard = cell->lock();
    throw shell::FatalError("REQ mutex broken");
    return std::expected<proto::Bytes, std::string>(proto::Bytes{});
  };
  const std::string failed = call(context, "zmq_sign_out");
  // The task's fatal error reaches the caller as a spawn error carrying the task's message.
  EXPECT_TRUE(failed.starts_with("err:spawn: task ")) << failed;
  EXPECT_TRUE(failed.ends_with(" panicked with message REQ mutex broken")) << failed;
  // Every later command meets the broken lock and changes nothing.
  context.exchange = nullptr;
  for (const char* name : {"zmq_identify", "zmq_sign_out", "zmq_identify"}) {
    EXPECT_EQ(call(context, name), "err:lock: poisoned lock: another task failed inside") << name;
  }
  // The failed sign-out left the sign-in data in place and changed nothing else.
  EXPECT_TRUE(app_state->lock()->auth_info.has_value());
  EXPECT_FALSE(app_state->lock()->connected);
}

// A broken AppState lock is a fatal error of the thread that meets it. A task ends, and its call
// is answered with the error's text; on the main thread get_ipc_state throws out of the
// dispatcher, and the shell ends the process with it.
TEST_F(Dispatch, BrokenStateLock) {
  manage_all();
  app_state->lock()->api_endpoint = "http://127.0.0.1:9";
  break_lock(*app_state);
  // A reply each command takes for success, so that it goes on to write the state.
  const proto::Bytes state_sync{0x12, 0x02, 0x08, 0x01};  // state_sync {version: 1}
  // Identify gets state_sync so that it gets past the reply check and tries to write the broken
  // state.
  context.exchange = [&](std::shared_ptr<BridgeCell>, proto::RequestData request) {
    std::lock_guard lock(sent_mutex);
    sent.push_back(request);
    return std::expected<proto::Bytes, std::string>(
        std::holds_alternative<proto::Identify>(request.payload) ? state_sync : proto::Bytes{});
  };
  const std::string broken = "err:poisoned lock: another task failed inside";
  EXPECT_EQ(call(context, "zmq_identify"), broken);
  EXPECT_EQ(call(context, "zmq_sign_out"), broken);
  // The sign-in reads the endpoint first: nothing is sent at all.
  EXPECT_EQ(call(context, "zmq_login", {{"username", "u"}, {"password", "p"}}), broken);
  // Identify and sign-out reached the exchange before meeting the lock; the sign-in sent nothing.
  EXPECT_EQ(sent.size(), 2u);

  Answers answers;
  try {
    // Unlike the task commands, get_ipc_state meets the lock on this thread, so the FatalError
    // escapes invoke_handler.
    cmd::invoke_handler(context, "get_ipc_state", nlohmann::json::object(), answers.reply());
    ADD_FAILURE() << "get_ipc_state returned";
  } catch (const shell::FatalError& e) {
    EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
  }
  // The reply is never called: the thrown error is the only outcome.
  EXPECT_EQ(answers.answer_calls(), 0);
}

TEST_F(Dispatch, RequestsSent) {
  manage_all();
  // Zero bytes: identify fails, sign-out succeeds.
  EXPECT_EQ(call(context, "zmq_identify"), "err:Empty response from identify");
  EXPECT_EQ(call(context, "zmq_sign_out"), "ok:null");
  ASSERT_EQ(sent.size(), 2u);
  // The frames as they go on the wire, written out.
  auto wire = [](const proto::RequestData& request) {
    const auto bytes = proto::encode_request(request);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(wire(sent[0]), std::string("\x0A\x0E\x08\x01\x12\x0Azorvane-ui"));
  EXPECT_EQ(wire(sent[1]), std::string("\x20\x01", 2));
  // login_request builds the sign-in request directly, with no exchange, so its frame can be
  // checked too.
  EXPECT_EQ(wire(cmd::login_request("a", "r")), std::string("\x12\x06\x0A\x01\x61\x12\x01\x72"));
}

TEST_F(Dispatch, EachCallAnsweredOnce) {
  manage_all();
  // Every outcome of the three tasks: the reply judged, the exchange failing, the state lock
  // broken after the exchange.
  struct Case {
    const char* name;
    std::expected<proto::Bytes, std::string> reply;
    bool break_state;
  };
  const proto::Bytes status_1{0x08, 0x01};
  const Case cases[] = {
      {"zmq_identify", proto::Bytes{}, false},
      {"zmq_sign_out", proto::Bytes{}, false},
      {"zmq_sign_out", status_1, false},
      {"zmq_identify", std::unexpected(std::string("recv: gone")), false},
      {"zmq_sign_out", std::unexpected(std::string("send: gone")), false},
      {"zmq_sign_out", proto::Bytes{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case breaks the state lock, so the lock stays whole for every earlier case.
    if (c.break_state) break_lock(*app_state);
    context.exchange = [reply = c.reply](std::shared_ptr<BridgeCell>, proto::RequestData) {
      return reply;
    };
    std::vector<std::unique_ptr<Answers>> all;
    // Ten calls per case run together, so a second answer from any of them would show.
    for (int i = 0; i < 10; ++i) {
      all.push_back(std::make_unique<Answers>());
      ASSERT_TRUE(
          cmd::invoke_handler(context, c.name, nlohmann::json::object(), all.back()->reply()));
    }
    // Waits for the first answer of each call.
    for (auto& a : all) ASSERT_TRUE(a->wait().has_value());
    // Every task and continuation has finished once the runtime is drained, so any extra answer
    // has been counted before the check below.
    drain(context.runtime);
    for (auto& a : all) EXPECT_EQ(a->answer_calls(), 1);
  }
}

}  // namespace
