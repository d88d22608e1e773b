// agent-sim's HTTP login API, through a real HTTP client on loopback.

#include <gtest/gtest.h>
#include <httplib.h>
#include <zmq.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "agent_sim.hpp"
#include "app/zmq_bridge/zmq_socket.hpp"

namespace {

using namespace std::chrono_literals;
using agent_sim::AgentSim;
namespace zmq = zorvane_ui::zmq_bridge::zmq;

// Each test gets its own simulator with the sample state and two HTTP users, on ports the system
// picks (port 0), and a client aimed at that simulator's HTTP port.
class AgentSimHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An assertion failure in `SetUp` stops the test before its body runs against a simulator that
    // did not start.
    ASSERT_TRUE(sim.start());
    sim.control("sample");
    // "candidate" carries the sample user's profile, but "ben" is given none. The last test
    // expects "ben" to sign in as username "ben" with id "u-ben".
    sim.add_http_user("candidate", "secret", AgentSim::sample_user());
    sim.add_http_user("ben", "pw");
    client = std::make_unique<httplib::Client>("127.0.0.1", sim.http_port());
  }
  httplib::Result post(const std::string& body) {
    return client->Post("/auth/login", body, "application/json");
  }
  AgentSim sim{agent_sim::Options{.rep_port = 0, .pub_port = 0, .http_port = 0}};
  std::unique_ptr<httplib::Client> client;
};

// With no sample state loaded, the simulator's API endpoint already points at its own HTTP server.
TEST(AgentSimHttp, ItsOwnApiIsTheDefaultEndpoint) {
  AgentSim sim({.rep_port = 0, .pub_port = 0, .http_port = 0});
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(sim.state().api_endpoint(), sim.http_base_url());
}

TEST_F(AgentSimHttpTest, SampleStateNamesTheLoginApi) {
  EXPECT_EQ(sim.state().api_endpoint(), sim.http_base_url());
  // The sample session holds two attachments, and the formula sheet is served over HTTP by its
  // file name with a PDF body.
  EXPECT_EQ(sim.state().session().data().attachments_size(), 2);
  auto document = client->Get("/documents/formula-sheet.pdf");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->status, 200);
  EXPECT_TRUE(document->body.starts_with("%PDF-"));
}

TEST_F(AgentSimHttpTest, LoginAnswersByUserAndPassword) {
  struct Case {
    const char* body;
    int status;
  };
  // Right password gives 200. A wrong password or unknown user gives 401. A missing password or a
  // body that is not JSON gives 400.
  const Case cases[] = {
      {R"({"username":"candidate","password":"secret"})", 200},
      {R"({"username":"candidate","password":"wrong"})", 401},
      {R"({"username":"nobody","password":"secret"})", 401},
      {R"({"username":"candidate"})", 400},
      {"not json", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = post(c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      auto json = nlohmann::json::parse(reply->body);
      EXPECT_TRUE(json["accessToken"].is_string());
      EXPECT_TRUE(json["refreshToken"].is_string());
    }
  }
  // Every POST body is recorded in arrival order, the malformed ones included.
  EXPECT_EQ(sim.http_bodies().size(), std::size(cases));
  EXPECT_EQ(sim.http_bodies()[0], cases[0].body);
}

// Each queued reply answers exactly one request ahead of the normal login logic: first the 503,
// then the 200 after 300 ms. After that, valid credentials get an ordinary 200.
TEST_F(AgentSimHttpTest, ScriptedRepliesComeOnceAndInOrder) {
  ASSERT_EQ(sim.control("http-next 503 body {\"message\":\"down\"}"), "ok");
  ASSERT_EQ(sim.control("http-next 200 delay 300 body [\"a\",\"r\"]"), "ok");
  auto first = post(R"({"username":"ben","password":"pw"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, R"({"message":"down"})");
  const auto began = std::chrono::steady_clock::now();
  auto second = post(R"({"username":"ben","password":"pw"})");
  ASSERT_TRUE(second);
  // The clock starts just before the second POST, so the check shows the delay belongs to that
  // reply and not the first.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(second->body, R"(["a","r"])");
  auto third = post(R"({"username":"ben","password":"pw"})");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
}

TEST_F(AgentSimHttpTest, TokensFromTheApiSignInTheirUserAtTheService) {
  auto reply = post(R"({"username":"ben","password":"pw"})");
  ASSERT_TRUE(reply);
  const auto tokens = nlohmann::json::parse(reply->body);

  // The tokens from the HTTP API go to the simulator's request socket as a login. The signed-in
  // user is then expected on the publication socket.
  auto context = *zmq::Context::create();
  auto req = std::move(*zmq::Socket::create(context, ZMQ_REQ));
  auto sub = std::move(*zmq::Socket::create(context, ZMQ_SUB));
  ASSERT_TRUE(req.set_int(ZMQ_RCVTIMEO, 3000));
  ASSERT_TRUE(sub.set_int(ZMQ_RCVTIMEO, 3000));
  ASSERT_TRUE(sub.set_bytes(ZMQ_SUBSCRIBE, {}));
  ASSERT_TRUE(req.connect(sim.rep_endpoint()));
  ASSERT_TRUE(sub.connect(sim.pub_endpoint()));
  // Sending only after the subscription is seen matters: a ZeroMQ subscriber drops messages
  // published before its subscription arrives.
  ASSERT_TRUE(sim.wait_for_subscribers(1, 5s));

  ::RequestData login;
  login.mutable_login()->set_access_token(tokens["accessToken"].get<std::string>());
  login.mutable_login()->set_refresh_token(tokens["refreshToken"].get<std::string>());
  const std::string frame = login.SerializeAsString();
  ASSERT_TRUE(req.send({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()}));
  // The request's reply must be received before the REQ socket can be used again; its content is
  // not examined.
  ASSERT_TRUE(req.recv());
  auto published = sub.recv();
  ASSERT_TRUE(published);
  ::PubData user;
  ASSERT_TRUE(user.ParseFromArray(published->data(), static_cast<int>(published->size())));
  EXPECT_EQ(user.auth_info().username(), "ben");
  EXPECT_EQ(sim.state().auth_info().user_id(), "u-ben");
}

}  // namespace
