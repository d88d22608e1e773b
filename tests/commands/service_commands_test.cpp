// The three zmq_ commands end to end: the real bridge and its REQ socket, the service simulator
// answering (and its HTTP login API), the runtime's pools in between.
#include <gtest/gtest.h>

#include <memory>

#include "../support/sample_state.hpp"
#include "agent_sim.hpp"
#include "app/commands/commands.hpp"
#include "app/state/app_state.hpp"
#include "crash/hub.hpp"
#include "support.hpp"

namespace {

using namespace commands_test;
namespace cmd = zorvane_ui::commands;
using agent_sim::Reply;
using agent_sim::RequestKind;
using zorvane_ui::state::AppState;
using zorvane_ui::state::IpcState;
using zorvane_ui::zmq_bridge::BridgeCell;
using zorvane_ui::zmq_bridge::Endpoints;
using zorvane_ui::zmq_bridge::ZmqBridge;

// Port 0 lets the system choose the simulator's ports. The chosen publish port is read before the
// simulator stops, and the bridge's subscriber is later pointed at it, where nothing listens any
// more.
int unused_port() {
  // A subscriber that never connects: no identify thread competes with the commands here.
  agent_sim::AgentSim probe(agent_sim::Options{.rep_port = 0, .pub_port = 0});
  EXPECT_TRUE(probe.start());
  const int port = probe.pub_port();
  probe.stop();
  return port;
}

// Every test gets a fresh simulator, bridge, shared state and runtime. The commands reach the
// state and the bridge only through the ManagedStates held by context.app.
class ServiceCommands : public ::testing::Test {
 protected:
  // The static local makes crash::init run once per process and keeps the client alive for the
  // whole suite.
  static void SetUpTestSuite() {
    // An enabled crash-report client, so that the crash-report user can be looked at.
    static auto client = crash::init({.dsn = "https://key@127.0.0.1/1", .release = "test"});
  }

  // The simulator must start before the bridge is built, because its request endpoint and ports
  // exist only after start. The send and receive time-outs bound how long a command waits when the
  // service is stopped.
  void SetUp() override {
    sim = std::make_unique<agent_sim::AgentSim>(
        agent_sim::Options{.rep_port = 0, .pub_port = 0, .http_port = 0});
    ASSERT_TRUE(sim->start());
    // The sample state handed to identify is built from the simulator's HTTP address. This is the
    // API endpoint that a later zmq_login posts credentials to.
    sim->set_state(agent_sim::AgentSim::sample_state(sim->http_base_url()));
    // With automatic publishing off, only the commands' replies change AppState during a test.
    sim->set_auto_publish(false);
    // These credentials match the login arguments used throughout, so the HTTP sign-in succeeds
    // and the service request is sent.
    sim->add_http_user("ada", "s3cret pw");

    Endpoints e;
    e.req = sim->rep_endpoint();
    e.sub = "tcp://127.0.0.1:" + std::to_string(unused_port());
    e.req_recv_timeout_ms = 1500;
    e.req_send_timeout_ms = 500;
    auto bridge = ZmqBridge::create(e);
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    // The bridge is moved into the cell, which is shared with ManagedStates and locked for every
    // use.
    cell = std::make_shared<BridgeCell>(std::in_place, std::move(*bridge));
    states = std::make_shared<shell::ManagedStates>();
    states->manage(app_state);
    states->manage(cell);
    context.app = shell::AppHandle(states, nullptr);
    context.runtime = std::make_shared<shell::Runtime>(2, 2);
    // The bridge starts with the app handle only after both states are managed.
    ASSERT_TRUE(cell->lock()->start(context.app));
  }

  // The runtime is reset first, so no worker still runs a command while the states, the bridge and
  // the simulator it uses are released.
  void TearDown() override {
    context.runtime.reset();
    states.reset();
    context.app = shell::AppHandle(nullptr, nullptr);
    cell.reset();
    sim.reset();
  }

  // Copies the state under its lock, so the comparison does not race with a command writing it.
  IpcState snapshot() { return *app_state->lock(); }

  // The answer, with what the answering thread saw: AppState and its crash-report user.
  struct Seen {
    std::string answer;
    IpcState state;
    std::optional<crash::User> user;
  };
  // Works like call() from support.hpp, but the hook records AppState and the crash-report user on
  // the answering thread when the answer arrives. This shows what was written before the answer,
  // not what arrived later.
  Seen call_seen(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Answers answers;
    Seen seen;
    answers.on_answer([&] {
      seen.state = *app_state->lock();
      seen.user = crash::Hub::current()->current_scope().user();
    });
    EXPECT_TRUE(cmd::invoke_handler(context, name, std::move(args), answers.reply()));
    auto answer = answers.wait();
    // Answers::wait returns no value after its 20-second time-out, which becomes "no answer".
    seen.answer = answer ? text_of(*answer) : "no answer";
    return seen;
  }

  std::unique_ptr<agent_sim::AgentSim> sim;
  std::shared_ptr<AppState> app_state = std::make_shared<AppState>();
  std::shared_ptr<BridgeCell> cell;
  std::shared_ptr<shell::ManagedStates> states;
  cmd::Context context;
};

// golden_state replaces the sample state, so the answer is compared with fixed JSON. The
// serialized AppState differs from the answer only by the leading "connected":true.
TEST_F(ServiceCommands, IdentifyFillsTheStateThenAnswers) {
  sim->set_state(test_support::golden_state());

  auto seen = call_seen("zmq_identify");
  EXPECT_EQ(seen.answer,
            R"(ok:{"version":66048,"connStatus":true,"apiEndpoint":"http://127.0.0.1:9/api",)"
            R"("authInfo":{"userId":"u1","username":"ann","meta":{"email":"a@x","school":null,)"
            R"("firstName":"Ann","lastName":null}},"session":{"state":"Running","id":"s1",)"
            R"("name":"Exam \"A\"","attachments":[{"name":"a.pdf","size":4294967295,)"
            R"("url":"https://h/a.pdf"}],"formUrl":"","startTime":5,"endTime":null,)"
            R"("scheduledStartTime":null,"scheduledEndTime":null}})");
  // Written before the answer, with the crash-report user set on the answering thread.
  EXPECT_EQ(seen.state.serialize(),
            R"({"connected":true,"connStatus":true,"version":66048,)"
            R"("apiEndpoint":"http://127.0.0.1:9/api","authInfo":{"userId":"u1","username":"ann",)"
            R"("meta":{"email":"a@x","school":null,"firstName":"Ann","lastName":null}},)"
            R"("session":{"state":"Running","id":"s1","name":"Exam \"A\"","attachments":[)"
            R"({"name":"a.pdf","size":4294967295,"url":"https://h/a.pdf"}],"formUrl":"",)"
            R"("startTime":5,"endTime":null,"scheduledStartTime":null,"scheduledEndTime":null}})");
  // The crash-report user is taken from authInfo: userId becomes id and username stays username.
  ASSERT_TRUE(seen.user.has_value());
  EXPECT_EQ(seen.user->id, "u1");
  EXPECT_EQ(seen.user->username, "ann");
  // A single identify request is expected, carrying protocol version 1 and the client name.
  const auto requests = sim->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, RequestKind::Identify);
  EXPECT_EQ(requests[0].message.identify().protocol_version(), 1u);
  EXPECT_EQ(requests[0].message.identify().client_name(), "zorvane-ui");
}

// Each case re-identifies to get a known user and session, then scripts one reply for the command
// under test. Only the three sign-out successes may clear auth_info and session. Every other case
// must leave the state as it was.
TEST_F(ServiceCommands, ReplyTable) {
  const std::string decode_prefix = "err:decode: failed to decode Protobuf message: ";
  struct Case {
    const char* command;
    Reply reply;
    std::string answer;  // a trailing '*' matches any rest
    bool user_cleared;
  };
  // Builds a scripted reply. status and raw are used only by the kinds that carry them.
  auto reply = [](Reply::Kind kind, std::int32_t status = 0, std::string raw = {}) {
    Reply r;
    r.kind = kind;
    r.status = status;
    r.raw = std::move(raw);
    return r;
  };
  auto status = [&](std::int32_t s) { return reply(Reply::Kind::Status, s); };
  const Reply empty = reply(Reply::Kind::Empty);
  const Reply none = reply(Reply::Kind::NoPayload);
  const Reply sync = reply(Reply::Kind::StateSync);
  // Raw bytes that the decoder must reject. The decode error text after the fixed prefix comes
  // from the Protobuf library, so those cases compare only the prefix.
  const Reply garbage = reply(Reply::Kind::Raw, 0, "\xFF\xFF\xFF");
  // Status 0 fails identify but counts as success for sign-out and login. An empty reply or a
  // reply without payload also succeeds for those two. A state-sync reply is refused by both.
  // Login never clears the user, because the user is only ever set or removed by what the service
  // publishes.
  const Case cases[] = {
      {"zmq_identify", empty, "err:Empty response from identify", false},
      {"zmq_identify", garbage, decode_prefix + "*", false},
      {"zmq_identify", status(0), "err:Identify failed with status: 0", false},
      {"zmq_identify", status(-2), "err:Identify failed with status: -2", false},
      {"zmq_identify", none, "err:Empty response payload from identify", false},
      {"zmq_sign_out", empty, "ok:null", true},
      {"zmq_sign_out", garbage, decode_prefix + "*", false},
      {"zmq_sign_out", status(0), "ok:null", true},
      {"zmq_sign_out", status(-1), "err:Sign out failed with status: -1", false},
      {"zmq_sign_out", status(2147483647), "err:Sign out failed with status: 2147483647", false},
      {"zmq_sign_out", none, "ok:null", true},
      {"zmq_sign_out", sync, "err:Unexpected sign out response", false},
      {"zmq_login", empty, "ok:null", false},
      {"zmq_login", garbage, decode_prefix + "*", false},
      {"zmq_login", status(0), "ok:null", false},
      {"zmq_login", status(-7), "err:Auth failed with status: -7", false},
      {"zmq_login", none, "ok:null", false},
      {"zmq_login", sync, "err:Unexpected auth response", false},
  };
  for (const auto& c : cases) {
    // A known state with a user and a session, then the scripted reply.
    ASSERT_TRUE(call(context, "zmq_identify").starts_with("ok:")) << "set-up";
    const IpcState before = snapshot();
    ASSERT_TRUE(before.auth_info.has_value());
    // The reply is pushed only after the set-up identify has been answered, so it answers the
    // command under test and not the identify.
    sim->push_reply(c.reply);
    nlohmann::json args = nlohmann::json::object();
    // Login needs the registered credentials. Otherwise it fails at the HTTP sign-in and never
    // sends the request the scripted reply is meant for.
    if (std::string_view(c.command) == "zmq_login")
      args = {{"username", "ada"}, {"password", "s3cret pw"}};
    const std::string answer = call(context, c.command, args);
    // For decode_prefix + "*", substr drops the final '*', and the answer only has to start with
    // the prefix.
    if (c.answer.ends_with("*")) {
      EXPECT_TRUE(answer.starts_with(c.answer.substr(0, c.answer.size() - 1)))
          << c.command << ": " << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.command;
    }
    IpcState after = snapshot();
    // After a successful sign-out, both fields are checked as empty and then copied back from
    // before. The full comparison that follows then proves nothing else changed.
    if (c.user_cleared) {
      EXPECT_FALSE(after.auth_info.has_value()) << c.command << " " << c.answer;
      EXPECT_FALSE(after.session.has_value()) << c.command << " " << c.answer;
      after.auth_info = before.auth_info;
      after.session = before.session;
    }
    EXPECT_EQ(after, before) << c.command << " " << c.answer << ": nothing else changes";
  }
}

TEST_F(ServiceCommands, LoginGoesThroughTheHttpApi) {
  const nlohmann::json credentials{{"username", "ada"}, {"password", "s3cret pw"}};
  // Before any identify: no endpoint, nothing sent anywhere.
  EXPECT_EQ(call(context, "zmq_login", credentials), "err:Not identified yet -- no API endpoint");
  // Without an identify there is no API endpoint, so neither the HTTP server nor the request
  // socket may have seen anything.
  EXPECT_TRUE(sim->http_bodies().empty());
  EXPECT_TRUE(sim->requests().empty());

  ASSERT_TRUE(call(context, "zmq_identify").starts_with("ok:"));
  const IpcState identified = snapshot();
  // Clearing the recorded requests leaves only what the login itself sends.
  sim->clear_requests();
  EXPECT_EQ(call(context, "zmq_login", credentials), "ok:null");
  ASSERT_EQ(sim->http_bodies().size(), 1u);
  // The HTTP body is exactly the credentials JSON. The tokens the service receives are the ones
  // the simulator's login API returned for "ada".
  EXPECT_EQ(sim->http_bodies()[0], R"({"username":"ada","password":"s3cret pw"})");
  const auto requests = sim->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& login = requests[0].message.login();
  EXPECT_EQ(requests[0].kind, RequestKind::Login);
  EXPECT_EQ(login.access_token(), "access-1-ada");
  EXPECT_EQ(login.refresh_token(), "refresh-1-ada");
  // A successful login answers ok:null and leaves the state untouched.
  EXPECT_EQ(snapshot(), identified) << "the user arrives later, published by the service";

  // A refused sign-in reaches neither the service nor the state.
  sim->clear_requests();
  // A wrong password yields the HTTP status line and the server's JSON body in the error text.
  const std::string refused =
      call(context, "zmq_login", {{"username", "ada"}, {"password", "wrong"}});
  EXPECT_EQ(refused,
            R"(err:Login failed (401 Unauthorized): {"message":"Invalid username or password"})");
  // A 200 reply whose body the login code cannot parse also fails, and neither refusal sends a
  // service request or touches the state.
  sim->push_http_reply({.status = 200, .body = R"({"accessToken":"a"})"});
  EXPECT_EQ(call(context, "zmq_login", credentials),
            "err:Parse response: error decoding response body");
  EXPECT_TRUE(sim->requests().empty());
  EXPECT_EQ(snapshot(), identified);
}

TEST_F(ServiceCommands, SignOutClearsUserAndSession) {
  ASSERT_TRUE(call(context, "zmq_identify").starts_with("ok:"));
  const IpcState identified = snapshot();
  ASSERT_TRUE(identified.auth_info && identified.session);
  // Sign-out is checked at the moment of answering: the user and session must already be gone from
  // AppState, and the crash-report user must be empty.
  auto seen = call_seen("zmq_sign_out");
  EXPECT_EQ(seen.answer, "ok:null");
  EXPECT_FALSE(seen.user.has_value()) << "crash-report user cleared before the answer";
  IpcState expected = identified;
  expected.auth_info.reset();
  expected.session.reset();
  EXPECT_EQ(seen.state, expected);
  EXPECT_EQ(snapshot(), expected);
  const auto requests = sim->requests();
  // back() is used because the request list also holds the earlier identify.
  ASSERT_EQ(requests.back().kind, RequestKind::SignOut);
  EXPECT_TRUE(requests.back().message.sign_out());
}

// With the service stopped, either the send or the receive time-out ends the call, depending on
// when the lost connection is noticed. The state stays at its default because nothing had been
// identified yet.
TEST_F(ServiceCommands, ServiceDownFailsWithinTheTimeOutsAndChangesNothing) {
  sim->stop();
  const std::string answer = call(context, "zmq_identify");
  EXPECT_TRUE(answer.starts_with("err:send: ") || answer.starts_with("err:recv: ")) << answer;
  EXPECT_EQ(snapshot(), IpcState{});
  // The bridge is usable again once the service is back.
  ASSERT_TRUE(sim->start());
  // After the simulator restarts, the same bridge must answer again without being rebuilt.
  EXPECT_TRUE(call(context, "zmq_identify").starts_with("ok:"));
}

// A command that failed while the service was away must not reach the service once it is back:
// the service would act on it (sign the candidate out) after the page was told it failed.
TEST_F(ServiceCommands, FailedRequestIsNeverDeliveredOnceTheServiceIsBack) {
  // Each command in turn fails while the service is stopped, and then the service is started
  // again.
  struct Case {
    const char* command;
    nlohmann::json args;
  };
  const Case cases[] = {
      {"zmq_sign_out", nlohmann::json::object()},
      {"zmq_login", {{"username", "ada"}, {"password", "s3cret pw"}}},
      {"zmq_identify", nlohmann::json::object()},
  };
  // The initial identify gives zmq_login its API endpoint, so the login case reaches the request
  // socket instead of failing early.
  ASSERT_TRUE(call(context, "zmq_identify").starts_with("ok:")) << "an endpoint for the sign-in";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const IpcState before = snapshot();
    sim->stop();
    sim->clear_requests();
    // Mostly the send times out; a request sent just before the connection's loss is noticed
    // is dropped with it, and the receive times out.
    const std::string failed = call(context, c.command, c.args);
    EXPECT_TRUE(failed == "err:send: Resource temporarily unavailable" ||
                failed == "err:recv: Resource temporarily unavailable")
        << failed;
    ASSERT_TRUE(sim->start());
    // Requests on one connection arrive in order: had the failed one been kept, it would come
    // before this identify.
    ASSERT_TRUE(call(context, "zmq_identify").starts_with("ok:"));
    // Exactly one request, the identify, proves the failed command was never delivered. The
    // unchanged state shows that its effect, such as a sign-out, never happened either.
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, RequestKind::Identify);
    EXPECT_EQ(snapshot(), before);
  }
}

// The replaced exchange throws while holding the bridge's lock. The task's failure is the answer
// to that call, and the lock stays poisoned. From then on every command, whatever its kind, fails
// on the lock, and the state keeps its user.
TEST_F(ServiceCommands, BrokenBridgeLockFailsEveryLaterCommand) {
  ASSERT_TRUE(call(context, "zmq_identify").starts_with("ok:"));
  context.exchange = [](std::shared_ptr<BridgeCell> bridge, zorvane_ui::proto::RequestData) {
    auto guard = bridge->lock();
    throw shell::FatalError("inside the exchange");
    // This return is never reached. It only gives the lambda the return type that context.exchange
    // expects.
    return std::expected<zorvane_ui::proto::Bytes, std::string>(zorvane_ui::proto::Bytes{});
  };
  const std::string failed = call(context, "zmq_identify");
  EXPECT_TRUE(failed.starts_with("err:spawn: task ") &&
              failed.ends_with(" panicked with message inside the exchange"))
      << failed;
  // With the override cleared, the next commands still fail, because the lock itself is what stays
  // broken.
  context.exchange = nullptr;
  const std::string poisoned = "err:lock: poisoned lock: another task failed inside";
  EXPECT_EQ(call(context, "zmq_identify"), poisoned);
  EXPECT_EQ(call(context, "zmq_login", {{"username", "ada"}, {"password", "s3cret pw"}}), poisoned);
  EXPECT_EQ(call(context, "zmq_sign_out"), poisoned);
  EXPECT_TRUE(snapshot().auth_info.has_value());
}

}  // namespace
