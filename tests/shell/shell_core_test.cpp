// The shell's core without a display: managed state, the command channel and its gate, the
// listener tables and event delivery, the core plug-ins, and the main window's filters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/context.hpp"
#include "app/filters.hpp"
#include "shell/core/app.hpp"
#include "shell/core/format.hpp"
#include "shell/core/listeners.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/prevent_default.hpp"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the core asks of the platform; queued tasks run when the test says so.
class FakeBackend : public shell::Backend {
 public:
  // Held around each access to `queue`. `post` is the entry that may be reached from another
  // thread, as in the test that emits from a spawned thread.
  std::mutex mutex;
  // Tasks wait here in posting order until `run_queue` takes them. This stands in for the
  // platform's main loop, so a test decides when a loop turn happens.
  std::deque<std::function<void()>> queue;
  // Each evaluated script, paired with the label of the web view it was sent to. `batches()`
  // decodes the delivery scripts among them.
  std::vector<std::pair<std::string, std::string>> scripts;
  // One formatted line per child web view request, so a test can compare the exact order and
  // arguments the core passed on.
  std::vector<std::string> calls;

  // Queues rather than runs, so a test can check that nothing reaches a page before the loop
  // turns.
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(task));
  }
  // Runs until the queue is empty, including tasks that earlier tasks post. The lock is dropped
  // before each task runs, so a task may call `post` without blocking on the non-recursive mutex.
  void run_queue() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      task();
    }
  }
  // When `pages_report` is set, evaluations are held as running until the test finishes them.
  bool pages_report = false;
  std::vector<std::function<void()>> running;
  // With `pages_report` off it returns false and keeps nothing. With it on, `done` is kept in
  // `running`, and its index is the order of evaluations made while the flag was on.
  bool evaluate_script(std::string_view label, std::string script,
                       std::function<void()> done) override {
    scripts.emplace_back(std::string(label), std::move(script));
    if (!pages_report) return false;
    running.push_back(std::move(done));
    return true;
  }
  // The slot is set to null instead of erased, so later indices still name the same evaluations.
  // `at()` throws for an index that was never recorded.
  void finish_script(std::size_t index) {
    auto done = std::move(running.at(index));
    running.at(index) = nullptr;
    done();
  }
  // Records the window, label, URL and geometry of the spec in one line and reports success.
  std::expected<void, std::string> create_child_webview(const shell::ChildWebViewSpec& s) override {
    calls.push_back(shell::format("create {} {} {} {} {} {} {}", s.window_label, s.label, s.url,
                                  s.x, s.y, s.width, s.height));
    return {};
  }
  std::expected<void, std::string> set_child_webview_size(std::string_view label, double w,
                                                          double h) override {
    calls.push_back(shell::format("size {} {} {}", label, w, h));
    return {};
  }
  // Always fails with a "webview not found" error. The child web view test checks that this
  // backend error text reaches the page unchanged.
  std::expected<void, std::string> focus_child_webview(std::string_view label) override {
    calls.push_back(shell::format("focus {}", label));
    return std::unexpected(std::string("webview not found: ") + std::string(label));
  }
  std::expected<void, std::string> set_child_webview_visible(std::string_view label,
                                                             bool visible) override {
    calls.push_back(shell::format("visible {} {}", label, visible));
    return {};
  }
  std::expected<void, std::string> close_child_webview(std::string_view label) override {
    calls.push_back(shell::format("close {}", label));
    return {};
  }
};

// A managed-state type with a static `type_name`. The builder test shows that a second instance of
// this same type is refused.
struct Counter {
  static constexpr std::string_view type_name = "test::Counter";
  int value = 0;
};

// A plug-in that records its initialisation and answers "echo".
class Recorder : public shell::Plugin {
 public:
  // `log_` is not owned; it points at the Harness's `log`, which must outlive the plug-in.
  Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  void initialize(shell::App&) override { log_->push_back("init " + name_); }
  // Resolves `echo` with its arguments unchanged and returns true, and throws for `throw`. It
  // returns false for anything else; the channel test expects `plugin:http|fetch` on this recorder
  // to come back as not found.
  bool invoke(std::string_view command, shell::PluginCall& call) override {
    if (command == "echo") {
      call.reply.resolve(call.args);
      return true;
    }
    if (command == "throw") throw std::runtime_error("plug-in failed");
    return false;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// The one caller the core answers: window "main", web view "main", on the app origin. Each refused
// case in the origin test changes one of these fields, or the token.
const shell::IpcCaller kMain{"main", "main", "zorui://localhost"};

// Builds a full App over a FakeBackend with two recorder plug-ins, the core plug-ins and one own
// command. It then pulls the channel token out of the bootstrap script, so `send` can put it into
// messages.
struct Harness {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::vector<std::string> log;
  // Each call of `get_ipc_state`, with its arguments as JSON text. Tests count these to show that
  // a refused message never reached the handler.
  std::vector<std::string> own_calls;
  std::unique_ptr<shell::App> app;
  std::string token;

  // `more` runs after the default plug-ins and handler are added, so a test's additions come after
  // them in the builder.
  explicit Harness(std::function<void(shell::Builder&)> more = {}) {
    shell::Builder builder;
    builder.plugin(std::make_unique<Recorder>("updater", &log));
    builder.plugin(std::make_unique<Recorder>("http", &log));
    // Returns false for every other name. The channel test expects `zmq_nothing` to come back as
    // not found, and expects `get_ipc_state` to be answered here with connected false.
    builder.invoke_handler([this](const std::string& name, json args, shell::IpcReply reply) {
      if (name != "get_ipc_state") return false;
      own_calls.push_back(name + " " + args.dump());
      reply.resolve(json{{"connected", false}});
      return true;
    });
    if (more) more(builder);
    shell::Builder::Parts parts;
    parts.context = zorvane_ui::config::build_app_context(shell::EmbeddedAssets{});
    parts.backend = backend;
    parts.core_plugins = shell::plugins::core_plugins();
    auto built = builder.build(std::move(parts));
    // EXPECT rather than ASSERT, because ASSERT_* needs a function returning void and this is a
    // constructor.
    EXPECT_TRUE(built.has_value());
    app = std::move(*built);
    // The bootstrap carries the channel token as a JSON string.
    const std::string script = app->bootstrap_script();
    // Worked example: for `var token = "abc";`, `at + 12` is just past the 12 characters of `var
    // token = `. The length runs to the first `;` after it, giving `"abc"`, which JSON parsing
    // turns into abc.
    auto at = script.find("var token = ");
    auto text = script.substr(at + 12, script.find(';', at) - at - 12);
    token = json::parse(text).get<std::string>();
  }

  // Sends one message and returns the answer (the queue is not involved: replies here are
  // direct).
  shell::IpcAnswer send(const shell::IpcCaller& caller, const std::string& cmd,
                        json args = json::object(),
                        std::optional<std::string> token_override = std::nullopt) {
    // `token_override` replaces the harness token for one message, as in the forged-frame case,
    // without changing the harness.
    json message{{"cmd", cmd}, {"args", args}};
    message["token"] = token_override.value_or(token);
    std::optional<shell::IpcAnswer> answer;
    // The reply callback fills `answer` during this call in every case these tests use.
    app->handle_message(caller, message.dump(),
                        shell::IpcReply([&](shell::IpcAnswer a) { answer = std::move(a); }));
    // An empty answer fails the expectation; a default IpcAnswer is then returned so the caller
    // can go on.
    EXPECT_TRUE(answer.has_value()) << cmd;
    return answer.value_or(shell::IpcAnswer{});
  }
};

// Errors come back as JSON strings, so the expected text is encoded the same way, with quotes and
// escapes.
std::string err(std::string_view text) {
  return json(text).dump();
}

// The batch text of each evaluated delivery script, by web view; "?" for any other script.
std::vector<std::pair<std::string, std::string>> batches(
    const std::vector<std::pair<std::string, std::string>>& scripts) {
  // Each delivery script is a call of the page's deliver function, guarded by a typeof check, with
  // one JSON string argument holding the batch. `head` and `tail` strip that wrapper, and the
  // inner text is parsed as a JSON string.
  constexpr std::string_view head = R"(typeof __zoruiDeliver==="function"&&__zoruiDeliver()";
  constexpr std::string_view tail = ");";
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [label, script] : scripts) {
    std::string_view text(script);
    // Any script without this wrapper becomes "?", so an unexpected evaluation still shows up as a
    // mismatch.
    if (!text.starts_with(head) || !text.ends_with(tail)) {
      out.emplace_back(label, "?");
      continue;
    }
    text.remove_prefix(head.size());
    text.remove_suffix(tail.size());
    out.emplace_back(label, json::parse(text).get<std::string>());
  }
  return out;
}

TEST(ShellBuilder, ManagedStateIsRegisteredOncePerType) {
  shell::Builder builder;
  auto first = std::make_shared<Counter>();
  first->value = 1;
  // `manage` returns true only for the first instance of a type. The second Counter is refused,
  // and the built app still holds the first one, with value 1.
  EXPECT_TRUE(builder.manage(first));
  EXPECT_FALSE(builder.manage(std::make_shared<Counter>()));
  shell::Builder::Parts parts;
  parts.context = zorvane_ui::config::build_app_context(shell::EmbeddedAssets{});
  parts.backend = std::make_shared<FakeBackend>();
  auto app = builder.build(std::move(parts));
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)->handle().state<Counter>()->value, 1);
}

TEST(ShellBuilder, PluginsInitialiseInOrderAndSetupRunsOnce) {
  int setups = 0;
  // The setup hook fails on purpose. `run_setup` reports that error the first time; the second
  // time it succeeds without calling the hook again, so `setups` ends at 1.
  Harness h([&](shell::Builder& b) {
    b.setup([&](shell::App&) -> std::expected<void, std::string> {
      ++setups;
      return std::unexpected(std::string("boom"));
    });
  });
  // Plug-ins are initialised during `build`, in the order they were added.
  EXPECT_THAT(h.log, ElementsAre("init updater", "init http"));
  EXPECT_EQ(h.app->run_setup().error(), "boom");
  EXPECT_TRUE(h.app->run_setup().has_value());
  EXPECT_EQ(setups, 1);
}

TEST(ShellChannel, RoutesOwnAndPluginCommands) {
  Harness h;
  struct Case {
    std::string cmd;
    json args;
    bool ok;
    std::string json_text;
  };
  // Each case gives a command, its arguments, whether it should succeed, and the exact JSON
  // answer. `plugin:app` commands are answered by the core plug-ins. Window and sentry commands,
  // and a name with no `|`, are refused by the ACL.
  const std::vector<Case> cases = {
      {"get_ipc_state", json{{"a", 1}}, true, R"({"connected":false})"},
      {"zmq_nothing", json::object(), false, err("Command zmq_nothing not found")},
      {"plugin:app|version", json::object(), true, R"("0.5.2")"},
      {"plugin:app|name", json::object(), true, R"("Velquor")"},
      {"plugin:http|fetch", json{{"x", 2}}, false, err("Command plugin:http|fetch not found")},
      {"plugin:window|title", json::object(), false,
       err("Command plugin:window|title is not supported here")},
      {"plugin:window|set_title", json::object(), false,
       err("Command plugin:window|set_title not allowed by ACL")},
      {"plugin:sentry|event", json::object(), false,
       err("Command plugin:sentry|event not allowed by ACL")},
      {"plugin:no-bar", json::object(), false, err("Command plugin:no-bar not allowed by ACL")},
  };
  for (const auto& c : cases) {
    auto answer = h.send(kMain, c.cmd, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.cmd;
    EXPECT_EQ(answer.json, c.json_text) << c.cmd;
  }
  // Only the first case reaches the own handler, and the handler sees its arguments unchanged.
  EXPECT_THAT(h.own_calls, ElementsAre(R"(get_ipc_state {"a":1})"));
}

TEST(ShellChannel, OnlyTheMainWebViewOnTheAppOriginIsAnswered) {
  Harness h;
  struct Case {
    const char* name;
    shell::IpcCaller caller;
    std::optional<std::string> token;
  };
  // Each refused caller differs from kMain in one way: the web view, the window, the origin
  // (remote, loopback, dev server or none), or the token. Every command gets the same ACL error
  // text in every case.
  const std::vector<Case> refused = {
      {"child web view", {"main", "submission-form", "zorui://localhost"}, std::nullopt},
      {"other window", {"other", "other", "zorui://localhost"}, std::nullopt},
      {"remote page", {"main", "main", "https://example.com"}, std::nullopt},
      {"loopback address", {"main", "main", "http://127.0.0.1:5173"}, std::nullopt},
      {"dev server in a release build", {"main", "main", "http://localhost:5173"}, std::nullopt},
      {"no origin", {"main", "main", ""}, std::nullopt},
      {"frame without the bootstrap", kMain, std::string("forged")},
  };
  for (const auto& c : refused) {
    // Covers the own command, a core plug-in command and event listening, so no route escapes the
    // check.
    for (const std::string cmd : {"get_ipc_state", "plugin:app|version", "plugin:event|listen"}) {
      auto answer = h.send(c.caller, cmd, json::object(), c.token);
      EXPECT_FALSE(answer.ok) << c.name << " " << cmd;
      EXPECT_EQ(answer.json, err("Command " + cmd + " not allowed by ACL")) << c.name;
    }
  }
  // None of the refused messages reached the own handler. The same command from kMain with the
  // right token still succeeds, which shows the refusals do not come from a broken harness.
  EXPECT_TRUE(h.own_calls.empty());
  EXPECT_TRUE(h.send(kMain, "get_ipc_state").ok);
}

TEST(ShellChannel, MessagesAreBoundedBeforeAnyCheck) {
  Harness h;
  const std::string token = json(h.token).dump();
  // Builds raw text so the test controls the exact bytes, depth and size; the token is
  // JSON-encoded first.
  auto message = [&](const std::string& args) {
    return R"({"token":)" + token + R"(,"cmd":"get_ipc_state","args":)" + args + "}";
  };
  std::string deep_args;
  // 250,000 open brackets followed by as many closes. The message is expected to be refused with
  // the depth error rather than handled.
  for (int i = 0; i < 250000; ++i) deep_args += '[';
  for (int i = 0; i < 250000; ++i) deep_args += ']';
  // Four MiB of padding plus the wrapper goes past the 4194304-byte limit. The error reports the
  // size of the full message.
  const std::string big_args = R"({"pad":")" + std::string(4 * 1024 * 1024, 'x') + R"("})";
  std::string deep_enough = "1";
  // Worked count: 63 wraps around "1" give 63 array levels, and the message object adds one,
  // making 64, exactly the limit. The 65-level case adds one more bracket and is refused.
  for (int i = 0; i < 63; ++i) deep_enough = "[" + deep_enough + "]";  // 64 levels with the message
  struct Case {
    const char* name;
    std::string text;
    std::string answer;  // the error text (its start), or "ok"
  };
  // The second deep case has no token and still gets the depth error, so depth is checked before
  // the token. A second `token` key after the real one makes the message fail the ACL check.
  const std::vector<Case> cases = {
      {"250,000 levels with the token", message(deep_args),
       "invalid command message: nested deeper than 64 levels"},
      {"250,000 levels without the token", R"({"cmd":"get_ipc_state","args":)" + deep_args + "}",
       "invalid command message: nested deeper than 64 levels"},
      {"over 4 MiB", message(big_args),
       shell::format("invalid command message: larger than 4194304 bytes ({} bytes)",
                     message(big_args).size())},
      {"64 levels", message(deep_enough), "ok"},
      {"65 levels", message("[" + deep_enough + "]"),
       "invalid command message: nested deeper than 64 levels"},
      {"empty", "", "invalid command message: invalid JSON"},
      {"not JSON", "not json", "invalid command message: invalid JSON"},
      {"an array", "[]", "invalid command message"},
      {"a number as the command", R"({"cmd":5})", "invalid command message"},
      {"no command", R"({"token":)" + token + "}", "invalid command message"},
      {"a token smuggled in after the real one",
       R"({"token":)" + token + R"(,"cmd":"get_ipc_state","args":{},"token":"x"})",
       "Command get_ipc_state not allowed by ACL"},
  };
  for (const auto& c : cases) {
    std::optional<shell::IpcAnswer> answer;
    h.app->handle_message(kMain, c.text,
                          shell::IpcReply([&](shell::IpcAnswer a) { answer = std::move(a); }));
    ASSERT_TRUE(answer) << c.name;
    // Success cases check only `ok`. Errors are compared by the start of the decoded string, since
    // the bare "invalid command message" cases may carry further detail.
    if (c.answer == "ok") {
      EXPECT_TRUE(answer->ok) << c.name << ": " << answer->json;
    } else {
      EXPECT_FALSE(answer->ok) << c.name;
      EXPECT_TRUE(json::parse(answer->json).get<std::string>().starts_with(c.answer))
          << c.name << ": " << answer->json;
    }
  }
  EXPECT_EQ(h.own_calls.size(), 1u);  // only the message within the limits was handled
}

TEST(ShellReply, AnswersExactlyOnceAcrossThreads) {
  std::atomic<int> delivered{0};
  // One IpcReply is copied into eight threads that all resolve it. The copies share the answered
  // state: the callback runs once, and the original also reports answered.
  shell::IpcReply reply([&](shell::IpcAnswer) { ++delivered; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([reply] { reply.resolve(1); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_TRUE(reply.answered());
}

TEST(ShellListeners, IdsPerTableAndUnlisten) {
  shell::ListenerTable table;
  // Ids come from one counter for the whole table, not one per event: a, b, a get 1, 2, 3.
  EXPECT_EQ(table.listen("a", 10), 1u);
  EXPECT_EQ(table.listen("b", 11), 2u);
  EXPECT_EQ(table.listen("a", 12), 3u);
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // `listeners` gives (id, handler) pairs in registration order.
  EXPECT_THAT(table.listeners("a"), ElementsAre(P{1, 10}, P{3, 12}));
  // Unlisten needs the right event as well as the id. Id 2 belongs to "b", so unlistening it under
  // "a" fails, and a second unlisten of id 1 fails too.
  EXPECT_FALSE(table.unlisten("a", 2));
  EXPECT_TRUE(table.unlisten("a", 1));
  EXPECT_FALSE(table.unlisten("a", 1));
  EXPECT_THAT(table.listeners("a"), ElementsAre(P{3, 12}));
  EXPECT_TRUE(table.unlisten("a", 3));
  EXPECT_TRUE(table.unlisten("b", 2));
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.listen("a", 1), 4u);  // ids are not reused
}

TEST(ShellEvents, EmittedFromAnyThreadReachTheListenersInOrder) {
  Harness h;
  // Registers a handler number for an event on the main web view and returns the listener id that
  // the core chose.
  auto listen = [&](const char* event, int handler) {
    auto a = h.send(kMain, "plugin:event|listen",
                    json{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
    EXPECT_TRUE(a.ok) << a.json;
    return json::parse(a.json).get<std::uint64_t>();
  };
  auto first = listen("ipc:session", 7);
  auto second = listen("ipc:session", 8);

  auto other = listen("ipc:other", 9);

  // Emits through a copied handle on another thread. The handle only queues work, as the empty
  // `scripts` before `run_queue` shows.
  std::thread([handle = h.app->handle()] {
    handle.emit("ipc:session", "null");
    handle.emit("ipc:other", "1");
    handle.emit("ipc:session", R"({"id":"s"})");
  }).join();
  EXPECT_TRUE(h.backend->scripts.empty());  // nothing before the main loop runs the queue
  h.backend->run_queue();
  // Everything emitted before the main loop's turn reaches the page in one evaluation; an event
  // of the handle tells state, so a later one of its name replaces the one still waiting.
  using S = std::pair<std::string, std::string>;
  // The session event with null was replaced by the one with `{"id":"s"}`, and the replacement
  // takes the later place, after ipc:other. Each listener of an event gets its own entry, made of
  // its handler number and its own id.
  EXPECT_THAT(
      batches(h.backend->scripts),
      ElementsAre(
          S{"main", shell::format(R"([[9,{"event":"ipc:other","id":{},"payload":1}],)"
                                  R"([7,{"event":"ipc:session","id":{},"payload":{"id":"s"}}],)"
                                  R"([8,{"event":"ipc:session","id":{},"payload":{"id":"s"}}]])",
                                  other, first, second)}));

  h.backend->scripts.clear();
  // After unlistening the first id, only handler 8 receives the next event.
  EXPECT_TRUE(
      h.send(kMain, "plugin:event|unlisten", json{{"event", "ipc:session"}, {"eventId", first}})
          .ok);
  h.app->handle().emit("ipc:session", "true");
  h.backend->run_queue();
  EXPECT_THAT(
      batches(h.backend->scripts),
      ElementsAre(S{"main", shell::format(R"([[8,{"event":"ipc:session","id":{},"payload":true}]])",
                                          second)}));

  h.backend->scripts.clear();
  // Once the core forgets the web view, later events for it produce no script at all.
  h.app->forget_webview("main");
  h.app->handle().emit("ipc:session", "true");
  h.backend->run_queue();
  EXPECT_TRUE(h.backend->scripts.empty());
}

TEST(ShellEvents, APageStillRunningADeliveryGetsTheLatestStateOnceItIsDone) {
  Harness h;
  // From now on, evaluations are held, so the core sees the page busy with a delivery until
  // `finish_script` is called.
  h.backend->pages_report = true;
  auto listen = [&](const char* event, int handler) {
    auto a = h.send(kMain, "plugin:event|listen",
                    json{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
    EXPECT_TRUE(a.ok) << a.json;
  };
  listen("ipc:session", 1);
  listen("ipc:conn-status", 2);
  auto handle = h.app->handle();
  // Decodes and then clears the scripts, so each check sees only what was evaluated since the last
  // one.
  auto delivered = [&] {
    auto out = batches(h.backend->scripts);
    h.backend->scripts.clear();
    return out;
  };
  using S = std::pair<std::string, std::string>;

  // The first delivery goes out at once and stays running, as index 0.
  handle.emit("ipc:session", R"("s0")");
  h.backend->run_queue();
  EXPECT_THAT(delivered(),
              ElementsAre(S{"main", R"([[1,{"event":"ipc:session","id":1,"payload":"s0"}]])"}));

  // While the page runs that one, a flood waits as one state per name; channel messages and the
  // events a page emits are all kept, in order.
  for (int i = 1; i <= 1000; ++i) handle.emit("ipc:session", shell::format(R"("s{}")", i));
  // This conn-status event is kept, and it later comes first in the batch, ahead of the posted
  // messages.
  handle.emit("ipc:conn-status", "false");
  auto app = h.app.get();
  // A task posted among the emits sends two channel messages and one event from the main loop. All
  // three are kept, in order.
  h.backend->post([app] {
    app->send_to_page("main", 5, R"({"event":"Progress","data":{"chunkLength":1}})");
    app->deliver_event("ipc:conn-status", "true");
    app->send_to_page("main", 5, R"({"event":"Progress","data":{"chunkLength":1}})");
  });
  handle.emit("ipc:session", R"("last")");
  h.backend->run_queue();
  // The page is still running the first delivery, so nothing new is evaluated.
  EXPECT_TRUE(delivered().empty());

  // Finishing it sends everything waiting in one batch. The 1000 session states have collapsed
  // into "last", which, being the newest, comes after the rest.
  h.backend->finish_script(0);
  EXPECT_THAT(delivered(),
              ElementsAre(S{"main", R"([[2,{"event":"ipc:conn-status","id":2,"payload":false}],)"
                                    R"([5,{"event":"Progress","data":{"chunkLength":1}}],)"
                                    R"([2,{"event":"ipc:conn-status","id":2,"payload":true}],)"
                                    R"([5,{"event":"Progress","data":{"chunkLength":1}}],)"
                                    R"([1,{"event":"ipc:session","id":1,"payload":"last"}]])"}));

  // An answer does not wait: what was queued before it goes first (the platform flushes right
  // before each answer), whatever the page is doing.
  handle.emit("ipc:session", R"("before the answer")");
  h.backend->run_queue();
  EXPECT_TRUE(delivered().empty());
  h.app->flush_page_messages();
  EXPECT_THAT(
      delivered(),
      ElementsAre(
          S{"main", R"([[1,{"event":"ipc:session","id":1,"payload":"before the answer"}]])"}));

  // A new document does not wait for a delivery that ran in the old one.
  h.app->document_changed("main");
  // The new document's listener ids restart at 1; the expected batch shows id 1 with handler 3.
  listen("ipc:session", 3);
  handle.emit("ipc:session", R"("new page")");
  h.backend->run_queue();
  EXPECT_THAT(
      delivered(),
      ElementsAre(S{"main", R"([[3,{"event":"ipc:session","id":1,"payload":"new page"}]])"}));
  h.backend->finish_script(1);  // the old document's deliveries end late: nothing follows
  h.backend->finish_script(2);
  EXPECT_TRUE(delivered().empty());
}

TEST(ShellEvents, ANewDocumentLosesTheListenersAndTheUndeliveredMessagesOfTheOld) {
  Harness h;
  ASSERT_TRUE(
      h.send(kMain, "plugin:event|listen",
             json{{"event", "ipc:auth-info"}, {"target", {{"kind", "Any"}}}, {"handler", 3}})
          .ok);
  // Queued for the old document, not yet evaluated when the new one commits.
  h.app->deliver_event("ipc:auth-info", R"({"userId":"u"})");
  h.app->document_changed("main");
  // Neither the event queued before the change nor this new emit reaches the page, because the new
  // document has no listeners yet.
  h.app->handle().emit("ipc:auth-info", R"({"userId":"v"})");
  h.backend->run_queue();
  EXPECT_TRUE(h.backend->scripts.empty());
  // The new document's own listener ids start again from its own registration.
  auto again =
      h.send(kMain, "plugin:event|listen",
             json{{"event", "ipc:auth-info"}, {"target", {{"kind", "Any"}}}, {"handler", 0}});
  EXPECT_EQ(again.json, "1");
}

TEST(ShellEvents, MessagesOfOneTurnKeepTheirOrderAcrossEventsAndChannels) {
  Harness h;
  ASSERT_TRUE(
      h.send(kMain, "plugin:event|listen",
             json{{"event", "e"}, {"target", {{"kind", "Any"}}}, {"handler", 9007199254740991ull}})
          .ok);
  // Channel messages and events queued in one turn go into one batch per web view, in queue order.
  // The message for submission-form makes a batch of its own.
  h.app->send_to_page("main", 5, R"({"event":"Started","data":{"contentLength":null}})");
  h.app->deliver_event("e", "1");
  h.app->send_to_page("main", 5, R"({"event":"Finished"})");
  h.app->send_to_page("submission-form", 4, "null");
  // An answer flushes what is queued first; the task queued for the turn then finds nothing.
  h.app->flush_page_messages();
  h.backend->run_queue();
  using S = std::pair<std::string, std::string>;
  EXPECT_THAT(
      batches(h.backend->scripts),
      ElementsAre(
          S{"main",
            R"([[5,{"event":"Started","data":{"contentLength":null}}],)"
            R"([9007199254740991,{"event":"e","id":1,"payload":1}],[5,{"event":"Finished"}]])"},
          S{"submission-form", "[[4,null]]"}));
}

TEST(ShellCorePlugins, ArgumentsAreChecked) {
  Harness h;
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  // A handler must be a non-negative integer no larger than 2^53 − 1. Strings, booleans, negatives
  // and fractions are the wrong type, and larger integers give the limit error.
  // 18446744073709551616.0 is a floating value, so it is also the wrong type. `eventId` has the
  // same limit.
  const std::vector<Case> cases = {
      {"plugin:event|listen", json{{"target", {{"kind", "Any"}}}, {"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: missing"},
      {"plugin:event|listen", json{{"event", "a b"}, {"handler", 1}},
       "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {"plugin:event|listen", json{{"event", "x"}, {"handler", "1"}},
       "invalid args `handler` for command `plugin:event|listen`: wrong type"},
      {"plugin:event|listen", json{{"event", "x"}, {"handler", true}},
       "invalid args `handler` for command `plugin:event|listen`: wrong type"},
      {"plugin:event|listen", json{{"event", "x"}, {"handler", -1}},
       "invalid args `handler` for command `plugin:event|listen`: wrong type"},
      {"plugin:event|listen", json{{"event", "x"}, {"handler", 1.5}},
       "invalid args `handler` for command `plugin:event|listen`: wrong type"},
      {"plugin:event|listen", json{{"event", "x"}, {"handler", 9007199254740992ull}},
       "invalid args `handler` for command `plugin:event|listen`: larger than 9007199254740991"},
      {"plugin:event|listen", json{{"event", "x"}, {"handler", 18446744073709551615ull}},
       "invalid args `handler` for command `plugin:event|listen`: larger than 9007199254740991"},
      {"plugin:event|listen", json{{"event", "x"}, {"handler", 18446744073709551616.0}},
       "invalid args `handler` for command `plugin:event|listen`: wrong type"},
      {"plugin:event|unlisten", json{{"event", "x"}, {"eventId", 9007199254740992ull}},
       "invalid args `eventId` for command `plugin:event|unlisten`: larger than 9007199254740991"},
      {"plugin:event|listen",
       json{{"event", "x"}, {"handler", 1}, {"target", {{"kind", "Window"}}}},
       "unsupported event target for command `plugin:event|listen`"},
      {"plugin:webview|create_webview",
       json{{"windowLabel", "other"}, {"options", {{"label", "f"}, {"url", "https://a"}}}},
       "window not found: other"},
      {"plugin:webview|create_webview",
       json{{"windowLabel", "main"},
            {"options", {{"label", "f"}, {"url", "https://a"}, {"x", -1}}}},
       "invalid args `options` for command `plugin:webview|create_webview`"},
      {"plugin:webview|set_webview_size",
       json{{"label", "f"}, {"value", {{"Logical", {{"width", 1}}}}}},
       "invalid args `value` for command `plugin:webview|set_webview_size`"},
  };
  for (const auto& c : cases) {
    auto answer = h.send(kMain, c.cmd, c.args);
    EXPECT_FALSE(answer.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(answer.json, err(c.error)) << c.args.dump();
  }
  // No case reached the backend, so each of these arguments is refused before any child web view
  // call is made.
  EXPECT_TRUE(h.backend->calls.empty());
}

TEST(ShellCorePlugins, ChildWebViewCommandsReachTheBackend) {
  Harness h;
  const json options{
      {"url", "https://forms.example/f"}, {"x", 240}, {"y", 0}, {"width", 760}, {"height", 800},
      {"label", "submission-form"}};
  EXPECT_TRUE(h.send(kMain, "plugin:webview|create_webview",
                     json{{"windowLabel", "main"}, {"options", options}})
                  .ok);
  EXPECT_TRUE(h.send(kMain, "plugin:webview|set_webview_size",
                     json{{"label", "submission-form"},
                          {"value", {{"Logical", {{"width", 0}, {"height", 0}}}}}})
                  .ok);
  // Focus fails because FakeBackend always fails it, and the backend's error text becomes the
  // answer.
  auto focus =
      h.send(kMain, "plugin:webview|set_webview_focus", json{{"label", "submission-form"}});
  EXPECT_EQ(focus.json, err("webview not found: submission-form"));
  EXPECT_TRUE(h.send(kMain, "plugin:webview|webview_hide", json{{"label", "submission-form"}}).ok);
  EXPECT_TRUE(h.send(kMain, "plugin:webview|webview_close", json{{"label", "submission-form"}}).ok);
  // Each command becomes one backend call, in order. `webview_hide` arrives as visible false, and
  // the logical size of 0 by 0 is passed on as 0 0.
  EXPECT_THAT(h.backend->calls,
              ElementsAre("create main submission-form https://forms.example/f 240 0 760 800",
                          "size submission-form 0 0", "focus submission-form",
                          "visible submission-form false", "close submission-form"));
}

TEST(PreventDefault, ScriptListsExactlyTheChosenKinds) {
  namespace f = shell::plugins::flags;
  // With all flags, the table lists every chosen entry as [key, flag, flag] and the context-menu
  // guard is on. With reload only, just the F5 and R entries remain and the guard is off.
  const std::string all = shell::plugins::prevent_default_script(f::all);
  EXPECT_THAT(
      all, HasSubstr(R"([["f3",false,false],["f",true,false],["g",true,false],["g",true,true],)"
                     R"(["f7",false,false],["i",true,true],["j",true,false],["tab",false,true],)"
                     R"(["f5",false,false],["f5",true,false],["f5",false,true],["r",true,false],)"
                     R"(["r",true,true],["u",true,false],["o",true,false],["p",true,false],)"
                     R"(["p",true,true]])"));
  EXPECT_THAT(all, HasSubstr("if (true) window.addEventListener('contextmenu'"));
  const std::string reload_only = shell::plugins::prevent_default_script(f::reload);
  EXPECT_THAT(reload_only, HasSubstr(R"([["f5",false,false],["f5",true,false],["f5",false,true],)"
                                     R"(["r",true,false],["r",true,true]])"));
  EXPECT_THAT(reload_only, HasSubstr("if (false)"));
}

TEST(MainWindowFilters, NavigationFilter) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Allowed: the app scheme with any host, the app's localhost host over http or https, and plain
  // localhost on any port or scheme. Refused: loopback addresses, other hosts, hosts that only
  // begin with an allowed name, and file URLs.
  const Case cases[] = {
      {"zorui://localhost/index.html", true},
      {"zorui://anything/at/all?x", true},
      {"http://zorui.localhost/index.html", true},
      {"https://zorui.localhost/", true},
      {"http://localhost:5173/", true},
      {"https://localhost/x", true},
      {"ws://localhost:1/", true},
      {"http://127.0.0.1:5173/", false},
      {"http://[::1]:5173/", false},
      {"https://example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://zorui.localhost.evil/", false},
      {"file:///etc/passwd", false},
      {"ZORUI://localhost/", true},  // the parser gives schemes in lower case
  };
  for (const auto& c : cases) {
    auto url = shell::Url::parse(c.url);
    // Every URL here must parse, so a false result is the filter's own answer and not a parse
    // failure.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(zorvane_ui::navigation_filter(*url), c.allowed) << c.url;
  }
}

TEST(MainWindowFilters, DownloadFilterAndQuoting) {
  shell::DownloadEvent request{shell::DownloadEvent::Kind::requested, "zorui://localhost/x",
                               "/tmp/x"};
  shell::DownloadEvent finished{shell::DownloadEvent::Kind::finished, "zorui://localhost/x",
                                "/tmp/x", true};
  // A requested download is refused and its path is left as it was; a finished one is allowed.
  EXPECT_FALSE(zorvane_ui::download_filter("main", request));
  EXPECT_EQ(request.path, "/tmp/x");  // no destination is changed
  EXPECT_TRUE(zorvane_ui::download_filter("main", finished));
  EXPECT_EQ(zorvane_ui::debug_quoted("REQ connect: Invalid argument"),
            R"("REQ connect: Invalid argument")");
  EXPECT_EQ(zorvane_ui::debug_quoted("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\u{1}")");
}

}  // namespace
