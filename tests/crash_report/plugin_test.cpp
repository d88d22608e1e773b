// The "sentry" plug-in: its injected script and its two commands.

#include <gtest/gtest.h>

#include <optional>

#include "crash/hub.hpp"
#include "shell/plugins/sentry/sentry_plugin.hpp"

namespace {

// Stands in for the network: keeps each event and envelope the client hands it, in order, so a
// test can look at what would have gone out.
struct Recorder : crash::Transport {
  std::vector<nlohmann::json> events;
  std::vector<crash::Envelope> envelopes;
  void send_event(nlohmann::json event) override { events.push_back(std::move(event)); }
  void send_envelope(crash::Envelope envelope) override {
    envelopes.push_back(std::move(envelope));
  }
};

// Stays empty until the plugin replies, so an empty `got` after a call means the call was never
// answered.
struct Answer {
  std::optional<shell::IpcAnswer> got;
};

shell::PluginCall call_with(const std::string& key, nlohmann::json args, Answer& answer) {
  shell::PluginCall call;
  call.key = key;
  call.args = std::move(args);
  // The reply captures `answer` by reference, so the Answer must outlive the call; `run` reads it
  // right after `invoke` returns, which works only if the plugin replies before returning.
  call.reply = shell::IpcReply([&answer](shell::IpcAnswer a) { answer.got = std::move(a); });
  return call;
}

class SentryPlugin : public ::testing::Test {
 protected:
  // The client sends through `recorder`, and the plugin under test is built on that same client,
  // so whatever either of them sends ends up in the recorder.
  void SetUp() override {
    crash::ClientOptions options;
    options.dsn = "https://k@host.invalid/1";
    options.release = "zorvane-ui@0.1.0";
    client = crash::init(options, recorder);
    plugin = shell::plugins::sentry_plugin(client);
  }
  // The main hub is shared by the whole process: without clearing its scope and unbinding the
  // client, the breadcrumbs and recorder of one test would reach the next.
  void TearDown() override {
    crash::Hub::main()->configure_scope([](crash::Scope& s) { s = crash::Scope{}; });
    crash::Hub::main()->bind_client(nullptr);
  }
  // Calls `command` the way the page would, keyed "plugin:sentry|" plus the command, and expects
  // the plugin to take it; malformed arguments are still taken and answered with an error.
  Answer run(const std::string& command, nlohmann::json args) {
    Answer answer;
    auto call = call_with("plugin:sentry|" + command, std::move(args), answer);
    EXPECT_TRUE(plugin->invoke(command, call));
    return answer;
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<crash::Client> client;
  std::unique_ptr<shell::Plugin> plugin;
};

TEST_F(SentryPlugin, InjectsTheBrowserScriptWithDebugOff) {
  EXPECT_EQ(plugin->name(), "sentry");
  auto scripts = plugin->page_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // The script's debug placeholder must be filled in: false here, true when asked for.
  EXPECT_EQ(scripts[0].find("__DEBUG__"), std::string::npos);
  EXPECT_NE(scripts[0].find("debug:false"), std::string::npos);
  EXPECT_NE(scripts[0].find("plugin:sentry|envelope"), std::string::npos);
  EXPECT_NE(shell::plugins::sentry_page_script(true).find("debug:true"), std::string::npos);
  EXPECT_TRUE(
      shell::plugins::sentry_plugin(client, {.inject_script = false})->page_scripts().empty());
}

TEST_F(SentryPlugin, EnvelopeGoesThroughTheNativeTransport) {
  // The page's envelope names its own project in its `dsn` header.
  const std::string page_envelope =
      "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"dsn\":\"https://0@page.invalid/0\"}\n"
      "{\"type\":\"event\"}\n{\"message\":\"page error\",\"platform\":\"javascript\"}\n";
  auto answer = run("envelope", {{"envelope", page_envelope}});
  ASSERT_TRUE(answer.got);
  EXPECT_TRUE(answer.got->ok);
  EXPECT_EQ(answer.got->json, "null");
  ASSERT_EQ(recorder->envelopes.size(), 1u);
  const auto& sent = recorder->envelopes[0];
  EXPECT_EQ(sent.headers["event_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(sent.headers.contains("dsn"));  // the transport names our own project
  EXPECT_EQ(sent.json_item("event")["message"], "page error");
}

TEST_F(SentryPlugin, BreadcrumbsJoinTheProcessScopeAndLaterNativeReports) {
  auto answer =
      run("breadcrumb", {{"breadcrumb", {{"category", "ui.click"}, {"message", "button"}}}});
  ASSERT_TRUE(answer.got);
  EXPECT_TRUE(answer.got->ok);
  // A native report made after the breadcrumb call carries that breadcrumb.
  crash::Hub::main()->capture_event({{"level", "fatal"}});
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0]["breadcrumbs"]["values"][0]["message"], "button");
}

TEST_F(SentryPlugin, RejectsMalformedArgumentsAndUnknownCommands) {
  for (auto [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"envelope", nlohmann::json::object()},
           {"envelope", {{"envelope", 5}}},
           {"envelope", {{"envelope", "not an envelope"}}},
           {"breadcrumb", {{"breadcrumb", "text"}}},
           {"breadcrumb", nlohmann::json::array()},
       }) {
    auto answer = run(command, args);
    ASSERT_TRUE(answer.got) << command << " " << args.dump();
    EXPECT_FALSE(answer.got->ok) << command << " " << args.dump();
  }
  // None of the rejected calls may leave anything behind: no envelope sent and no breadcrumb on
  // the scope.
  EXPECT_TRUE(recorder->envelopes.empty());
  EXPECT_TRUE(crash::Hub::main()->current_scope().breadcrumbs().empty());

  // An unknown command is not taken at all: `invoke` gives false and the reply is never called.
  Answer answer;
  auto call = call_with("plugin:sentry|event", nlohmann::json::object(), answer);
  EXPECT_FALSE(plugin->invoke("event", call));
  EXPECT_FALSE(answer.got);
}

}  // namespace
