// agent-sim itself, seen from plain sockets: the control language, the scripted replies, the
// publications the service makes on its own, restarts, and the program's command line.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "agent_sim.hpp"
#include "app/zmq_bridge/zmq_socket.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using agent_sim::AgentSim;
namespace zmq = zorvane_ui::zmq_bridge::zmq;

// These two helpers copy byte for byte between frames and strings, so frames can be compared
// directly with serialized protobuf text.
std::string to_string(const zmq::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
zmq::Bytes to_bytes(const std::string& text) {
  return zmq::Bytes(text.begin(), text.end());
}

// A plain REQ client and SUB subscriber against one simulator.
class Client {
 public:
  // Only the two connects are checked. The 3 s receive timeout turns a missing reply into an empty
  // result instead of a hang. `ZMQ_REQ_RELAXED` with `ZMQ_REQ_CORRELATE` lets the REQ socket send
  // again after an unanswered request and discards replies to earlier requests.
  explicit Client(const AgentSim& sim) {
    context_ = *zmq::Context::create();
    req_ = std::move(*zmq::Socket::create(context_, ZMQ_REQ));
    sub_ = std::move(*zmq::Socket::create(context_, ZMQ_SUB));
    (void)req_.set_int(ZMQ_RCVTIMEO, 3000);
    (void)req_.set_int(ZMQ_REQ_RELAXED, 1);
    (void)req_.set_int(ZMQ_REQ_CORRELATE, 1);
    (void)sub_.set_int(ZMQ_RCVTIMEO, 3000);
    (void)sub_.set_bytes(ZMQ_SUBSCRIBE, {});
    EXPECT_TRUE(req_.connect(sim.rep_endpoint()));
    EXPECT_TRUE(sub_.connect(sim.pub_endpoint()));
  }

  // Empty when sending fails or no reply arrives within the timeout. An empty string, by contrast,
  // is a real empty reply frame.
  std::optional<std::string> exchange(const ::RequestData& request) {
    if (!req_.send(to_bytes(request.SerializeAsString()))) return std::nullopt;
    auto reply = req_.recv();
    if (!reply) return std::nullopt;
    return to_string(*reply);
  }
  // The next publication, or empty after the 3 s timeout.
  std::optional<std::string> published() {
    auto frame = sub_.recv();
    if (!frame) return std::nullopt;
    return to_string(*frame);
  }

 private:
  // Declared before the sockets, so it is destroyed after them.
  zmq::Context context_;
  zmq::Socket req_;
  zmq::Socket sub_;
};

::RequestData login(const std::string& access) {
  ::RequestData request;
  // Only the access token varies between logins; the refresh token is always "r".
  request.mutable_login()->set_access_token(access);
  request.mutable_login()->set_refresh_token("r");
  return request;
}
::RequestData sign_out() {
  ::RequestData request;
  request.set_sign_out(true);
  return request;
}
::RequestData identify() {
  ::RequestData request;
  request.mutable_identify()->set_protocol_version(1);
  return request;
}

::ResponseData response_of(const std::string& frame) {
  ::ResponseData response;
  // A parse failure is recorded as a test failure, but the message is returned anyway so the test
  // can go on.
  EXPECT_TRUE(response.ParseFromString(frame));
  return response;
}

class AgentSimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.start()); }
  // No HTTP port is configured here; only the request and publication sockets are used.
  AgentSim sim{agent_sim::Options{.rep_port = 0, .pub_port = 0}};
};

TEST_F(AgentSimTest, ControlLinesChangeStateAndReplies) {
  struct Case {
    const char* line;
    const char* answer_prefix;
  };
  // Accepted lines answer "ok" and rejected lines begin with "error: ". The later state checks
  // show that the rejected "set version x" left 66049 in place. The bad JSON case checks only the
  // prefix.
  const Case cases[] = {
      {"set version 66049", "ok"},
      {"set conn-status true", "ok"},
      {"set api-endpoint http://127.0.0.1:1", "ok"},
      {R"(set user {"userId":"u5","username":"eve"})", "ok"},
      {R"(set session {"state":"SESSION_STATE_RUNNING","id":"s5"})", "ok"},
      {"set version x", "error: version needs a number"},
      {"set conn-status maybe", "error: unknown field or value: conn-status"},
      {"set user {", "error: "},
      {"reply bogus status 1", "error: unknown request kind: bogus"},
      {"next hex 0", "error: bad hex"},
      {"frobnicate", "error: unknown command: frobnicate"},
      {"# a comment", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(sim.control(c.line).starts_with(c.answer_prefix)) << sim.control(c.line);
  }
  const auto state = sim.state();
  EXPECT_EQ(state.version(), 66049u);
  EXPECT_TRUE(state.conn_status());
  EXPECT_EQ(state.api_endpoint(), "http://127.0.0.1:1");
  EXPECT_EQ(state.auth_info().username(), "eve");
  EXPECT_EQ(state.session().data().state(), ::SESSION_STATE_RUNNING);

  Client client(sim);
  // The queued "next" replies are used once each, in order, ahead of the standing "reply login
  // status 3": an empty frame, then a response without payload, then the raw bytes ff 01. Only the
  // fourth login gets status 3.
  ASSERT_EQ(sim.control("reply login status 3"), "ok");
  ASSERT_EQ(sim.control("next empty"), "ok");
  ASSERT_EQ(sim.control("next no-payload"), "ok");
  ASSERT_EQ(sim.control("next hex ff01"), "ok");
  EXPECT_EQ(client.exchange(login("a")), "");
  auto no_payload = client.exchange(login("a"));
  ASSERT_TRUE(no_payload);
  // "no-payload" differs from "empty": it is a non-empty serialized `ResponseData` with no payload
  // field set.
  EXPECT_FALSE(no_payload->empty());
  EXPECT_EQ(response_of(*no_payload).payload_case(), ::ResponseData::PAYLOAD_NOT_SET);
  EXPECT_EQ(client.exchange(login("a")), std::string("\xff\x01"));
  EXPECT_EQ(response_of(*client.exchange(login("a"))).status(), 3);
  // Identify is not a login, so it gets the normal state sync, carrying the version set by the
  // first control line.
  auto sync = response_of(*client.exchange(identify()));
  EXPECT_EQ(sync.state_sync().version(), 66049u);
  // The simulator logs the kind of each request it received, in order: four logins, then one
  // identify.
  EXPECT_EQ(sim.control("requests"), "ok 5 login,login,login,login,identify");
}

TEST_F(AgentSimTest, PublishesOnDemandAndAfterLoginAndSignOut) {
  Client client(sim);
  // Publishing before the subscription is registered could drop the first frame, so the test waits
  // for it.
  ASSERT_TRUE(sim.wait_for_subscribers(1, 5s));
  EXPECT_EQ(sim.control("subscribers"), "ok 1");

  // The JSON uses camelCase field names and is converted to `PubData`, so it arrives as the same
  // bytes as the serialized message built below.
  ASSERT_EQ(sim.control(R"(publish {"connStatus":true})"), "ok");
  ::PubData expected;
  expected.set_conn_status(true);
  EXPECT_EQ(client.published(), expected.SerializeAsString());
  // `publish-hex` sends its bytes unchanged, without parsing them as a message.
  ASSERT_EQ(sim.control("publish-hex 0801"), "ok");
  EXPECT_EQ(client.published(), std::string("\x08\x01"));

  // A successful login signs the user in and publishes it, as the service does.
  EXPECT_EQ(response_of(*client.exchange(login("unknown-token"))).status(), 0);
  ::PubData user;
  ASSERT_TRUE(user.ParseFromString(*client.published()));
  EXPECT_EQ(user.auth_info().username(), AgentSim::sample_user().username());
  EXPECT_EQ(sim.state().auth_info().user_id(), AgentSim::sample_user().user_id());

  EXPECT_EQ(response_of(*client.exchange(sign_out())).status(), 0);
  ::PubData out;
  ASSERT_TRUE(out.ParseFromString(*client.published()));
  EXPECT_EQ(out.payload_case(), ::PubData::kAuthLoggedOut);
  EXPECT_FALSE(sim.state().has_auth_info());

  // A failed login publishes nothing.
  sim.set_reply(agent_sim::RequestKind::Login, agent_sim::Reply::with_status(4));
  EXPECT_EQ(response_of(*client.exchange(login("x"))).status(), 4);
  ASSERT_EQ(sim.control(R"(publish {"screenCapPermission":true})"), "ok");
  ::PubData next;
  ASSERT_TRUE(next.ParseFromString(*client.published()));
  EXPECT_EQ(next.payload_case(), ::PubData::kScreenCapPermission);
}

// Frames of an exact size that still parse as the message they carry, also right at the lengths
// where the padding's own length field grows by a byte.
TEST_F(AgentSimTest, PadsFramesToTheExactSize) {
  ::PubData message;
  message.set_conn_status(true);
  const std::string plain = message.SerializeAsString();
  // `conn_status = true` serializes to exactly two bytes, so every padded size below adds padding
  // to a 2-byte message.
  ASSERT_EQ(plain, std::string("\x10\x01", 2));
  // A varint length needs one more byte from 128 and again from 16384, and these sizes sit on both
  // sides of those points. 1 MiB + 1 checks a large frame.
  for (std::size_t size : {4u, 131u, 132u, 133u, 16386u, 16387u, (1u << 20) + 1}) {
    SCOPED_TRACE(size);
    const std::string frame = agent_sim::padded_frame(plain, size);
    EXPECT_EQ(frame.size(), size);
    ::PubData parsed;
    ASSERT_TRUE(parsed.ParseFromString(frame));
    parsed.DiscardUnknownFields();  // the padding is unknown fields only
    EXPECT_EQ(parsed.SerializeAsString(), plain);
  }
  // The result is shorter than the size asked for here: the unpadded message itself.
  EXPECT_EQ(agent_sim::padded_frame(plain, 3), plain);  // no room for a field

  Client client(sim);
  ASSERT_TRUE(sim.wait_for_subscribers(1, 5s));
  ASSERT_EQ(sim.control(R"(publish-padded 300 {"connStatus":true})"), "ok");
  auto published = client.published();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->size(), 300u);
  // The padding follows the message, so the frame begins with the plain serialization.
  EXPECT_TRUE(published->starts_with(plain));
  // `pad 200` pads a scripted reply the same way; its status still parses from the padded frame.
  ASSERT_EQ(sim.control("next status 2 pad 200"), "ok");
  auto reply = client.exchange(sign_out());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 200u);
  EXPECT_EQ(response_of(*reply).status(), 2);
}

TEST_F(AgentSimTest, RestartKeepsItsPorts) {
  const int rep = sim.rep_port();
  const int pub = sim.pub_port();
  // While stopped, both the direct publish and the control publish are refused.
  EXPECT_EQ(sim.control("stop"), "ok");
  EXPECT_FALSE(sim.started());
  EXPECT_FALSE(sim.publish_raw("x"));
  EXPECT_EQ(sim.control(R"(publish {"connStatus":true})"), "error: stopped");
  EXPECT_EQ(sim.control("start"), "ok");
  // Both `start` and `restart` bind the ports chosen at the first start, so clients that already
  // know the endpoints can reconnect.
  EXPECT_EQ(sim.control("restart"), "ok");
  EXPECT_EQ(sim.rep_port(), rep);
  EXPECT_EQ(sim.pub_port(), pub);
  Client client(sim);
  // Any reply at all shows the restarted service answers on the old request port.
  EXPECT_TRUE(client.exchange(identify()));
}

// The program: --help, the ready line with the chosen ports, control lines over its stdin.
TEST(AgentSimProgram, AnswersControlLinesOnItsStandardStreams) {
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads its stdin from one pipe and writes its stdout to the other. It closes the
  // parent's ends, so it sees end of input once the parent closes its writer.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  const char* argv[] = {AGENT_SIM_PATH, "--sample", "--rep-port", "0", "--pub-port", "0",
                        "--http-port",  "0",        nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, AGENT_SIM_PATH, &actions, nullptr, const_cast<char**>(argv), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends so that only the child holds them.
  close(to_child[0]);
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  FILE* in = fdopen(to_child[1], "w");
  char line[8192];

  // The first line is the ready line. Port 0 lets the program choose its ports, and the line
  // reports the ones chosen.
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  int rep = 0, pub = 0, http = 0;
  ASSERT_EQ(std::sscanf(line, "agent-sim ready rep=%d pub=%d http=%d", &rep, &pub, &http), 3)
      << line;
  EXPECT_GT(rep, 0);
  EXPECT_GT(http, 0);

  // `quit` ends the program, which is what lets the `waitpid` below return.
  std::fputs("set version 7\nstate\nquit\n", in);
  std::fflush(in);
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  EXPECT_STREQ(line, "ok\n");
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  // The state answer is a JSON object that starts with the version just set. Its API endpoint
  // names the HTTP port from the ready line.
  EXPECT_TRUE(std::string(line).starts_with("ok {\"version\":7,")) << line;
  EXPECT_NE(std::string(line).find("\"apiEndpoint\":\"http://127.0.0.1:" + std::to_string(http)),
            std::string::npos);

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(in);
  std::fclose(out);

  // --help answers on stdout and ends with 0; an unknown argument ends with 2.
  EXPECT_EQ(std::system((std::string(AGENT_SIM_PATH) + " --help >/dev/null").c_str()), 0);
  // `std::system` returns a wait status, so `WEXITSTATUS` extracts the exit code 2. The `--help`
  // check compares the raw status with 0, which holds only for a normal exit with 0.
  EXPECT_EQ(
      WEXITSTATUS(std::system((std::string(AGENT_SIM_PATH) + " --bogus 2>/dev/null").c_str())), 2);
}

}  // namespace
