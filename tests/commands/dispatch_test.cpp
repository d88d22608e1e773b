// The dispatcher's names, the inline commands, argument resolution and the reply judgments.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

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

class FakeManager : public sc::ServiceManagerApi {
 public:
  std::uint32_t state = 4;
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

class FakeShell : public sc::ShellApi {
 public:
  std::intptr_t result = 42;
  bool sidecar = true;
  std::vector<std::string> launched;
  std::expected<std::string, std::string> GetModuleFileNameW() override {
    return std::string("/opt/zorvane/ui");
  }
  std::string GetSystemDirectoryW() override { return "/sys32"; }
  bool GetFileAttributesExW(const std::string&) override { return sidecar; }
  std::intptr_t ShellExecuteW(std::string_view verb, const std::string& file,
                              const std::string& parameters) override {
    launched.push_back(std::string(verb) + " " + file + " " + parameters);
    return result;
  }
  char path_separator() const override { return '/'; }
};

// A bridge that is never started: exchanges here go through a counting stand-in.
std::shared_ptr<BridgeCell> idle_bridge() {
  auto bridge = ZmqBridge::create({.req = "tcp://127.0.0.1:1", .sub = "tcp://127.0.0.1:1"});
  EXPECT_TRUE(bridge.has_value());
  return std::make_shared<BridgeCell>(std::in_place, std::move(*bridge));
}

class Dispatch : public ::testing::Test {
 public:
  void SetUp() override {
    states = std::make_shared<shell::ManagedStates>();
    context.app = shell::AppHandle(states, nullptr);
    context.runtime = std::make_shared<shell::Runtime>(2, 2);
    context.service_manager = &manager;
    context.shell_api = &shell;
    context.exchange = [this](std::shared_ptr<BridgeCell>, proto::RequestData request) {
      std::lock_guard lock(sent_mutex);
      sent.push_back(request);
      return std::expected<proto::Bytes, std::string>(proto::Bytes{});
    };
  }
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
  for (const auto& c : cases) {
    manager = FakeManager();
    shell = FakeShell();
    if (c.setup) c.setup(*this);
    Answers answers;
    // Page arguments beyond the command's own are ignored.
    ASSERT_TRUE(cmd::invoke_handler(context, c.name, {{"verb", "delete"}}, answers.reply()));
    ASSERT_EQ(answers.count(), 1u) << c.name << ": answered inline";
    EXPECT_EQ(text_of(*answers.wait()), c.answer) << c.name;
    EXPECT_EQ(shell.launched.empty() ? "" : shell.launched.front(), c.launched) << c.name;
  }
}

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
    states = std::make_shared<shell::ManagedStates>();
    context.app = shell::AppHandle(states, nullptr);
    if (c.bridge) states->manage(bridge);
    if (c.state) states->manage(app_state);
    EXPECT_EQ(call(context, c.name, c.args), c.answer) << c.name << " " << c.args.dump();
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(Dispatch, NoApplicationYet) {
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
  EXPECT_TRUE(failed.starts_with("err:spawn: task ")) << failed;
  EXPECT_TRUE(failed.ends_with(" panicked with message REQ mutex broken")) << failed;
  // Every later command meets the broken lock and changes nothing.
  context.exchange = nullptr;
  for (const char* name : {"zmq_identify", "zmq_sign_out", "zmq_identify"}) {
    EXPECT_EQ(call(context, name), "err:lock: poisoned lock: another task failed inside") << name;
  }
  EXPECT_TRUE(app_state->lock()->auth_info.has_value());
  EXPECT_FALSE(app_state->lock()->connected);
}

TEST_F(Dispatch, RequestsSent) {
  manage_all();
  // Zero bytes: identify fails, sign-out succeeds.
  EXPECT_EQ(call(context, "zmq_identify"), "err:Empty response from identify");
  EXPECT_EQ(call(context, "zmq_sign_out"), "ok:null");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], cmd::identify_request());
  EXPECT_EQ(std::get<proto::Identify>(sent[0].payload), (proto::Identify{1, "zorvane-ui"}));
  EXPECT_EQ(std::get<proto::SignOut>(sent[1].payload), proto::SignOut{true});
  EXPECT_EQ(std::get<proto::Login>(cmd::login_request("a", "r").payload), (proto::Login{"a", "r"}));
}

TEST_F(Dispatch, EachCallAnsweredOnce) {
  manage_all();
  std::vector<std::unique_ptr<Answers>> all;
  for (int i = 0; i < 20; ++i) {
    all.push_back(std::make_unique<Answers>());
    ASSERT_TRUE(cmd::invoke_handler(context, i % 2 ? "zmq_sign_out" : "zmq_identify",
                                    nlohmann::json::object(), all.back()->reply()));
  }
  for (auto& a : all) ASSERT_TRUE(a->wait().has_value());
  context.runtime.reset();  // drains the pools
  for (auto& a : all) EXPECT_EQ(a->count(), 1u);
}

}  // namespace
