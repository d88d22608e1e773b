// The bridge against real libzmq sockets and agent-sim on loopback ports.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/sample_state.hpp"
#include "agent_sim.hpp"
#include "app/proto/codec.hpp"
#include "app/state/app_state.hpp"
#include "app/zmq_bridge/frame_limits.hpp"
#include "app/zmq_bridge/subscriber.hpp"
#include "app/zmq_bridge/zmq_bridge.hpp"
#include "crash/hub.hpp"
#include "support.hpp"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;
using zorvane_ui::proto::RequestData;
using zorvane_ui::state::AppState;
using zorvane_ui::state::IpcState;
using zorvane_ui::zmq_bridge::BridgeCell;
using zorvane_ui::zmq_bridge::Endpoints;
using zorvane_ui::zmq_bridge::ZmqBridge;
using Clock = std::chrono::steady_clock;
using agent_sim::Reply;

const RequestData kSignOut{.payload = zorvane_ui::proto::SignOut{true}};
const RequestData kIdentify{.payload = zorvane_ui::proto::Identify{1, "zorvane-ui"}};
const RequestData kLogin{.payload = zorvane_ui::proto::Login{"a", "r"}};

::ResponseData parse_reply(const zorvane_ui::proto::Bytes& bytes) {
  ::ResponseData response;
  EXPECT_TRUE(response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return response;
}

using test_support::golden_state;

const char* const kGoldenSynced =
    R"({"connected":true,"connStatus":true,"version":66048,"apiEndpoint":"http://127.0.0.1:9/api",)"
    R"("authInfo":{"userId":"u1","username":"ann","meta":{"email":"a@x","school":null,)"
    R"("firstName":"Ann","lastName":null}},"session":{"state":"Running","id":"s1",)"
    R"("name":"Exam \"A\"","attachments":[{"name":"a.pdf","size":4294967295,)"
    R"("url":"https://h/a.pdf"}],"formUrl":"","startTime":5,"endTime":null,)"
    R"("scheduledStartTime":null,"scheduledEndTime":null}})";

// Runs `fn` on a thread of its own and tells whether it returned in time. A hung `fn` is left
// behind (detached), so that a hang fails the test instead of stalling the suite.
bool finishes_within(std::chrono::milliseconds limit, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, fn = std::move(fn)] {
    fn();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An enabled client, so that set_crash_reporter_user has a hub to write to.
    static auto client = crash::init({.dsn = "https://key@127.0.0.1/1", .release = "test"});
  }

  void SetUp() override {
    sim = std::make_unique<agent_sim::AgentSim>(agent_sim::Options{.rep_port = 0, .pub_port = 0});
    ASSERT_TRUE(sim->start());
    sim->set_state(golden_state());
    app_state = std::make_shared<AppState>();
    states = std::make_shared<shell::ManagedStates>();
    states->manage(app_state);
    sink = std::make_shared<RecordingSink>();
  }

  shell::AppHandle app() const { return shell::AppHandle(states, sink); }

  Endpoints endpoints(int recv_ms = 600, int send_ms = 300) const {
    Endpoints e;
    e.req = sim->rep_endpoint();
    e.sub = sim->pub_endpoint();
    e.req_recv_timeout_ms = recv_ms;
    e.req_send_timeout_ms = send_ms;
    return e;
  }

  ZmqBridge make_bridge(const Endpoints& e) {
    auto bridge = ZmqBridge::create(e);
    if (!bridge) ADD_FAILURE() << bridge.error();
    return std::move(*bridge);
  }

  IpcState snapshot() { return *app_state->lock(); }

  // Starts a bridge and waits for its first state sync.
  std::unique_ptr<ZmqBridge> synced_bridge() {
    auto bridge = std::make_unique<ZmqBridge>(make_bridge(endpoints()));
    EXPECT_TRUE(bridge->start(app()));
    EXPECT_TRUE(sink->next("ipc:state-synced"));
    EXPECT_TRUE(sim->wait_for_subscribers(1, 5s));
    return bridge;
  }

  StderrTap tap;
  std::unique_ptr<agent_sim::AgentSim> sim;
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<shell::ManagedStates> states;
  std::shared_ptr<RecordingSink> sink;
};

// --- request/reply -------------------------------------------------------------------------

TEST_F(BridgeTest, RequestExchangesOneFrameEachWay) {
  auto cell = std::make_shared<BridgeCell>(std::in_place, make_bridge(endpoints()));
  ASSERT_TRUE(cell->lock()->start(app()));

  auto reply = cell->lock()->request(kSignOut);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(parse_reply(*reply).payload_case(), ::ResponseData::kStatus);

  // The identify thread's exchange is over before the next reply is queued, so that the queued
  // reply meets the sign-out, not the identify request.
  ASSERT_TRUE(sink->next("ipc:state-synced"));
  sim->push_reply(Reply::of(Reply::Kind::Empty));
  reply = cell->lock()->request(kSignOut);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->empty());

  // The frames as the service saw them (identify threads may have asked in between).
  bool saw_sign_out = false;
  for (const auto& request : sim->requests()) {
    if (request.kind == agent_sim::RequestKind::SignOut) {
      saw_sign_out = true;
      EXPECT_EQ(request.frame, std::string("\x20\x01", 2));
    }
    if (request.kind == agent_sim::RequestKind::Identify) {
      EXPECT_EQ(request.frame, std::string("\x0A\x0E\x08\x01\x12\x0Azorvane-ui"));
    }
  }
  EXPECT_TRUE(saw_sign_out);
}

TEST_F(BridgeTest, FailuresCarryTheLibzmqText) {
  // Never started: the REQ socket has no peer, so the send runs into its time-out.
  auto idle = make_bridge(endpoints());
  auto reply = idle.request(kSignOut);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "send: Resource temporarily unavailable");

  // Started against a port where nobody answers: without a completed connection nothing is
  // queued, so the send runs into its time-out as well.
  sim->stop();
  auto absent = make_bridge(endpoints());
  ASSERT_TRUE(absent.start(app()));
  reply = absent.request(kSignOut);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "send: Resource temporarily unavailable");

  // A malformed endpoint fails the start and starts nothing.
  auto e = endpoints();
  e.req = "tcp://no-port";
  auto broken = make_bridge(e);
  auto started = broken.start(app());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "REQ connect: Invalid argument");
  EXPECT_FALSE(broken.is_running());
}

TEST_F(BridgeTest, LateReplyIsDroppedNotTakenForTheNextOne) {
  sim->set_auto_publish(false);
  auto bridge = make_bridge(endpoints(/*recv_ms=*/600));
  // A bridge that was started, but the test talks only through request().
  ASSERT_TRUE(bridge.start(app()));
  ASSERT_TRUE(sink->next("ipc:state-synced"));

  sim->push_reply(Reply::with_status(7).after(800ms));
  auto late = bridge.request(kSignOut);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "recv: Resource temporarily unavailable");

  auto next = bridge.request(kSignOut);
  ASSERT_TRUE(next) << next.error();
  const auto response = parse_reply(*next);
  ASSERT_EQ(response.payload_case(), ::ResponseData::kStatus);
  EXPECT_EQ(response.status(), 0);
}

// A request that failed while the service was away is gone: the service, once back, never
// receives it. (The subscriber points nowhere, so no identify thread asks in between.)
TEST_F(BridgeTest, FailedRequestIsNeverDeliveredLater) {
  sim->set_auto_publish(false);
  auto e = endpoints(600, 300);
  e.sub = "tcp://127.0.0.1:1";
  auto bridge = make_bridge(e);
  ASSERT_TRUE(bridge.start(app()));
  ASSERT_TRUE(bridge.request(kIdentify)) << "connected once";

  struct Case {
    const char* name;
    std::function<void()> away;  // takes the service away before the request
  };
  const Case cases[] = {
      {"service stopped", [&] { sim->stop(); }},
      // Stopped and started again at once: the connection may still be on its way back.
      {"service restarted", [&] { ASSERT_TRUE(sim->restart()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.away();
    const bool running = sim->started();
    if (!running) {
      // Mostly the send times out; a request sent just before the connection's loss is noticed
      // is dropped with it, and the receive times out.
      auto failed = bridge.request(kSignOut);
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error() == "send: Resource temporarily unavailable" ||
                  failed.error() == "recv: Resource temporarily unavailable")
          << failed.error();
      ASSERT_TRUE(sim->start());
    } else {
      (void)bridge.request(kSignOut);  // answered or not: either way it is delivered at most once
    }
    sim->clear_requests();
    // Requests on one connection arrive in order: a kept sign-out would come before this.
    auto identify = bridge.request(kIdentify);
    ASSERT_TRUE(identify) << identify.error();
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, agent_sim::RequestKind::Identify);
  }
}

// A command's exchange waits for the REQ mutex while an identify attempt holds it; its own
// time-outs start only once it has the socket.
TEST_F(BridgeTest, RequestWaitingBehindAnIdentifyKeepsItsWholeTimeOut) {
  sim->set_auto_publish(false);
  sim->set_reply(agent_sim::RequestKind::Identify, Reply::of(Reply::Kind::StateSync).after(2000ms));
  auto bridge = make_bridge(endpoints(/*recv_ms=*/3000, /*send_ms=*/300));
  ASSERT_TRUE(bridge.start(app()));
  ASSERT_TRUE(sim->wait_for_requests(1, 5s));  // the identify attempt now holds the socket
  sim->push_reply(Reply::with_status(0).after(2000ms));
  // About 2000 ms behind the identify plus its own 2000 ms: more than the 3000 ms receive
  // time-out if the wait counted against it.
  auto reply = bridge.request(kSignOut);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(parse_reply(*reply).status(), 0);
  EXPECT_TRUE(sink->next("ipc:state-synced"));
  const auto requests = sim->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, agent_sim::RequestKind::Identify);
  EXPECT_EQ(requests[1].kind, agent_sim::RequestKind::SignOut);
}

TEST_F(BridgeTest, ConcurrentRequestsNeverSwapReplies) {
  sim->set_auto_publish(false);
  sim->set_reply(agent_sim::RequestKind::Login, Reply::with_status(5));
  auto bridge = make_bridge(endpoints(2000, 2000));
  ASSERT_TRUE(bridge.start(app()));

  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  auto worker = [&](const RequestData& request, ::ResponseData::PayloadCase expected, int status) {
    for (int i = 0; i < 40; ++i) {
      auto reply = bridge.request(request);
      if (!reply) {
        ++failures;
        continue;
      }
      auto response = parse_reply(*reply);
      if (response.payload_case() != expected ||
          (expected == ::ResponseData::kStatus && response.status() != status)) {
        ++mismatches;
      }
    }
  };
  std::thread a(worker, kIdentify, ::ResponseData::kStateSync, 0);
  std::thread b(worker, kSignOut, ::ResponseData::kStatus, 0);
  std::thread c(worker, kLogin, ::ResponseData::kStatus, 5);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

// --- connect, identify, publications, disconnect ---------------------------------------------

TEST_F(BridgeTest, ServiceStartedAfterTheBridgeIsSyncedWithTheExactPayload) {
  sim->stop();  // the ports stay reserved for the restart below
  auto bridge = make_bridge(endpoints());
  ASSERT_TRUE(bridge.start(app()));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sink->all().empty());
  EXPECT_EQ(snapshot(), IpcState{});

  ASSERT_TRUE(sim->start());
  auto synced = sink->next("ipc:state-synced");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->payload, kGoldenSynced);
  ASSERT_TRUE(synced->user);
  EXPECT_EQ(synced->user->id, "u1");
  EXPECT_EQ(synced->user->username, "ann");
  EXPECT_EQ(synced->user->email, "a@x");
  EXPECT_TRUE(synced->user->extra.empty());  // no school; a first name alone is no full name

  EXPECT_EQ(snapshot().serialize(), kGoldenSynced);
  EXPECT_TRUE(tap.wait_line("SUB transport connected (gen 1)"));
}

TEST_F(BridgeTest, FailedIdentifyAnswersAreRetriedEverySecond) {
  sim->push_reply(Reply::with_status(0));
  sim->push_reply(Reply::of(Reply::Kind::Empty));
  sim->push_reply(Reply::of(Reply::Kind::NoPayload));
  sim->push_reply(Reply::raw_frame(std::string("\x00", 1)));
  const auto began = Clock::now();
  auto bridge = make_bridge(endpoints());
  ASSERT_TRUE(bridge.start(app()));

  auto synced = sink->next("ipc:state-synced", 10s);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->payload, kGoldenSynced);
  EXPECT_GE(Clock::now() - began, 4s);  // four failed attempts, each followed by a 1 s pause
  EXPECT_TRUE(tap.wait_line("identify failed: identify returned status 0, retrying in 1s"));
  EXPECT_TRUE(tap.wait_line("identify failed: empty response, retrying in 1s"));
  EXPECT_TRUE(tap.wait_line("identify failed: empty payload, retrying in 1s"));
  auto decode = tap.line_starting("identify failed: decode: ", 0ms);
  ASSERT_TRUE(decode);
  EXPECT_TRUE(decode->starts_with("identify failed: decode: failed to decode Protobuf message: "));
  EXPECT_TRUE(decode->ends_with(", retrying in 1s"));
  EXPECT_EQ(sim->requests().size(), 5u);
}

struct PubCase {
  const char* name;
  std::function<void(::PubData&)> fill;
  const char* event;
  const char* payload;
  std::function<void(const IpcState&)> check_state;
  // The crash-report user of the subscriber thread when it emitted: nullopt = not checked.
  std::optional<std::optional<std::string>> user_id;
};

TEST_F(BridgeTest, EachPublicationChangesTheStateThenEmitsItsEvent) {
  auto bridge = synced_bridge();
  const IpcState synced = snapshot();

  const PubCase cases[] = {
      {"session update",
       [](::PubData& p) {
         auto* data = p.mutable_session_update()->mutable_data();
         data->set_state(::SESSION_STATE_ENDED);
         data->set_id("s9");
         data->set_scheduled_start_time(1700000000000);
       },
       "ipc:session",
       R"({"state":"End","id":"s9","name":"","attachments":[],"formUrl":null,"startTime":null,)"
       R"("endTime":null,"scheduledStartTime":1700000000000,"scheduledEndTime":null})",
       [](const IpcState& s) {
         ASSERT_TRUE(s.session);
         EXPECT_EQ(s.session->id, "s9");
       },
       std::nullopt},
      {"session update without data", [](::PubData& p) { p.mutable_session_update(); },
       "ipc:session", "null", [](const IpcState& s) { EXPECT_FALSE(s.session); }, std::nullopt},
      {"conn status", [](::PubData& p) { p.set_conn_status(false); }, "ipc:conn-status", "false",
       [](const IpcState& s) { EXPECT_FALSE(s.conn_status); }, std::nullopt},
      {"auth info",
       [](::PubData& p) {
         p.mutable_auth_info()->set_user_id("u7");
         p.mutable_auth_info()->set_username("bo");
       },
       "ipc:auth-info", R"({"userId":"u7","username":"bo","meta":null})",
       [](const IpcState& s) {
         ASSERT_TRUE(s.auth_info);
         EXPECT_EQ(s.auth_info->user_id, "u7");
       },
       std::optional<std::string>("u7")},
      {"logged out (false counts as well)", [](::PubData& p) { p.set_auth_logged_out(false); },
       "ipc:auth-logged-out", "null", [](const IpcState& s) { EXPECT_FALSE(s.auth_info); },
       std::optional<std::string>()},
      {"screen capture", [](::PubData& p) { p.set_screen_cap_permission(true); },
       "ipc:screen-cap-permission", "true",
       [&](const IpcState& s) {
         EXPECT_EQ(s.connected, synced.connected);
         EXPECT_EQ(s.version, synced.version);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::PubData message;
    c.fill(message);
    ASSERT_TRUE(sim->publish(message));
    auto event = sink->next(c.event);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, c.payload);
    c.check_state(snapshot());  // already applied when the event left
    if (c.user_id) {
      EXPECT_EQ(event->user.has_value(), c.user_id->has_value());
      if (event->user && *c.user_id) {
        EXPECT_EQ(event->user->id, **c.user_id);
      }
    }
  }
}

TEST_F(BridgeTest, EmptyAndMalformedFramesAreSkipped) {
  auto bridge = synced_bridge();
  const auto before = sink->all().size();
  const IpcState state = snapshot();

  ASSERT_TRUE(sim->publish_raw(""));                          // no payload: nothing emitted
  ASSERT_TRUE(sim->publish_raw(std::string("\x78\x01", 2)));  // an unknown field only
  ASSERT_TRUE(sim->publish_raw(std::string("\x00", 1)));      // tag 0
  ::PubData next;
  next.set_conn_status(false);
  ASSERT_TRUE(sim->publish(next));

  auto event = sink->next("ipc:conn-status");
  ASSERT_TRUE(event);
  EXPECT_EQ(sink->all().size(), before + 1);
  EXPECT_TRUE(tap.wait_line(
      "PubData decode error: failed to decode Protobuf message: invalid tag value: 0"));
  IpcState expected = state;
  expected.conn_status = false;
  EXPECT_EQ(snapshot(), expected);
}

TEST_F(BridgeTest, ALastSessionThatDoesNotDecodeLeavesTheOneBeforeIt) {
  auto bridge = synced_bridge();
  ::PubData first;
  first.mutable_session_update()->mutable_data()->set_id("kept");
  ::PubData later;
  later.mutable_session_update()->mutable_data()->set_id("replaced");
  // A session update whose attachment's size is written as bytes: its top level reads, its
  // content does not.
  const std::string damaged("\x0A\x08\x0A\x06\x22\x04\x12\x02\x31\x32", 10);
  ::PubData marker;
  marker.set_conn_status(false);
  // One burst, so that they are taken in one batch.
  ASSERT_TRUE(sim->publish_burst(
      {later.SerializeAsString(), first.SerializeAsString(), damaged, marker.SerializeAsString()}));
  ASSERT_TRUE(sink->next("ipc:conn-status"));
  EXPECT_TRUE(tap.wait_line(
      "PubData decode error: failed to decode Protobuf message: Attachment.size: "
      "SessionData.attachments: SessionUpdate.data: PubData.payload: invalid wire type: "
      "LengthDelimited (expected Varint)"));
  ASSERT_TRUE(snapshot().session);
  EXPECT_EQ(snapshot().session->id, "kept");
}

// A frame that fails to decode with its own number in the error text: a five-byte key above
// 2^32 - 1 is reported as "invalid key value: {key}".
std::string numbered_bad_frame(std::uint64_t number) {
  std::string frame;
  std::uint64_t key = (1ull << 32) + number;
  for (; key >= 0x80; key >>= 7) frame.push_back(static_cast<char>(key | 0x80));
  frame.push_back(static_cast<char>(key));
  return frame;
}

TEST_F(BridgeTest, BurstOfTenThousandFramesIsTakenWhole) {
  auto bridge = synced_bridge();
  ASSERT_EQ(numbered_bad_frame(3), std::string("\x83\x80\x80\x80\x10", 5));
  const std::size_t synced_events = sink->all().size();

  // Every even frame is reported on its own (so each one that arrived can be counted), every
  // odd one is a session update; five frames of other kinds end the burst, so that the last
  // arrivals come in another order than the payload kinds.
  constexpr int kFrames = 10000;
  constexpr int kTail = 5;
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames - kTail; ++i) {
    if (i % 2 == 0) {
      frames.push_back(numbered_bad_frame(i));
      continue;
    }
    ::PubData message;
    auto* data = message.mutable_session_update()->mutable_data();
    data->set_state(::SESSION_STATE_RUNNING);
    data->set_id("s" + std::to_string(i));
    frames.push_back(message.SerializeAsString());
  }
  ::PubData logged_out;
  logged_out.set_auth_logged_out(true);
  ::PubData user;
  user.mutable_auth_info()->set_user_id("u-final");
  user.mutable_auth_info()->set_username("fin");
  ::PubData offline;
  offline.set_conn_status(false);
  ::PubData capture;
  capture.set_screen_cap_permission(true);
  frames.push_back(logged_out.SerializeAsString());
  frames.push_back(user.SerializeAsString());
  frames.push_back(offline.SerializeAsString());
  frames.push_back(numbered_bad_frame(kFrames - 2));
  frames.push_back(capture.SerializeAsString());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));

  ASSERT_TRUE(sim->publish_burst(std::move(frames)));
  ASSERT_TRUE(sink->next("ipc:screen-cap-permission", 60s));  // the burst's last frame

  // Every undecodable frame was taken: each number once.
  const std::string last_error =
      "PubData decode error: failed to decode Protobuf message: "
      "invalid key value: " +
      std::to_string((1ull << 32) + kFrames - 2);
  ASSERT_TRUE(tap.wait_line(last_error));
  const std::string marker = "invalid key value: ";
  std::vector<int> seen(kFrames, 0);
  const std::string text = tap.text();
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::uint64_t key = std::stoull(text.substr(at + marker.size(), 20));
    const std::uint64_t number = key - (1ull << 32);
    ASSERT_LT(number, static_cast<std::uint64_t>(kFrames));
    ++seen[number];
  }
  for (int i = 0; i < kFrames; ++i) {
    const bool bad = (i < kFrames - kTail && i % 2 == 0) || i == kFrames - 2;
    ASSERT_EQ(seen[i], bad ? 1 : 0) << "frame " << i;
  }

  // The state is that of the last frame of each kind.
  EXPECT_EQ(
      snapshot().serialize(),
      R"({"connected":true,"connStatus":false,"version":66048,"apiEndpoint":"http://127.0.0.1:9/api",)"
      R"("authInfo":{"userId":"u-final","username":"fin","meta":null},"session":{"state":"Running",)"
      R"("id":"s9993","name":"","attachments":[],"formUrl":null,"startTime":null,"endTime":null,)"
      R"("scheduledStartTime":null,"scheduledEndTime":null}})");

  // However the burst was split into batches, the last event of each name carries the last
  // payload of its kind, and those last events leave in the order of the last arrivals.
  // Sessions are announced in the order they were published, never an older one later.
  const auto events = sink->all();
  std::vector<std::string> order;  // event names by their last emission
  std::map<std::string, Recorded> last;
  int previous_id = -1;
  for (std::size_t i = synced_events; i < events.size(); ++i) {
    const auto& event = events[i];
    if (event.event == "ipc:session") {
      const auto at = event.payload.find("\"id\":\"s") + 7;
      const int id = std::stoi(event.payload.substr(at));
      EXPECT_GT(id, previous_id);
      previous_id = id;
    }
    std::erase(order, event.event);
    order.push_back(event.event);
    last.insert_or_assign(event.event, event);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ipc:session", "ipc:auth-logged-out", "ipc:auth-info",
                                             "ipc:conn-status", "ipc:screen-cap-permission"}));
  EXPECT_EQ(
      last["ipc:session"].payload,
      R"({"state":"Running","id":"s9993","name":"","attachments":[],"formUrl":null,)"
      R"("startTime":null,"endTime":null,"scheduledStartTime":null,"scheduledEndTime":null})");
  EXPECT_EQ(last["ipc:auth-logged-out"].payload, "null");
  EXPECT_EQ(last["ipc:auth-info"].payload, R"({"userId":"u-final","username":"fin","meta":null})");
  ASSERT_TRUE(last["ipc:auth-info"].user);  // the crash-report user set right before it
  EXPECT_EQ(last["ipc:auth-info"].user->id, "u-final");
  EXPECT_EQ(last["ipc:conn-status"].payload, "false");
  EXPECT_EQ(last["ipc:screen-cap-permission"].payload, "true");
}

TEST_F(BridgeTest, ServiceRestartResetsThenSyncsAgain) {
  auto bridge = synced_bridge();
  ASSERT_TRUE(tap.wait_line("SUB transport connected (gen 1)"));

  sim->stop();
  auto disconnected = sink->next("ipc:disconnected");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->payload, "null");
  EXPECT_FALSE(disconnected->user);  // cleared before the event
  EXPECT_EQ(snapshot(), IpcState{});
  EXPECT_TRUE(tap.wait_line("SUB transport disconnected"));

  auto changed = golden_state();
  changed.set_version(66049);
  sim->set_state(changed);
  ASSERT_TRUE(sim->start());
  auto synced = sink->next("ipc:state-synced");
  ASSERT_TRUE(synced);
  EXPECT_EQ(snapshot().version, 66049u);
  EXPECT_TRUE(snapshot().connected);
  EXPECT_TRUE(tap.wait_line("SUB transport connected (gen 3)"));
}

// Holds the subscriber thread inside the emit of one event until released, so that connection
// changes pile up in its monitor and reach it in one drain pass.
class GatedSink : public RecordingSink {
 public:
  explicit GatedSink(std::string event) : gated_(std::move(event)) {}
  void emit(std::string_view event, std::string payload_json) override {
    if (event == gated_) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    RecordingSink::emit(event, std::move(payload_json));
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string gated_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// The socket inodes of established loopback TCP connections to `port`, as the kernel lists them.
// A held subscriber thread cannot finish a subscription, so its reconnection shows only here.
std::set<std::string> connections_to(int port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "01" && remote.ends_with(remote_port)) inodes.insert(inode);
  }
  return inodes;
}

TEST_F(BridgeTest, SeveralConnectionChangesInOneDrainPass) {
  auto gated = std::make_shared<GatedSink>("ipc:conn-status");
  sink = gated;
  auto bridge = synced_bridge();
  // Released before the bridge's teardown joins the thread, also when an assertion ends the test.
  struct Release {
    GatedSink& gate;
    ~Release() { gate.release(); }
  } release_at_end{*gated};
  ASSERT_TRUE(tap.wait_line("SUB transport connected (gen 1)"));
  ::PubData message;
  message.set_conn_status(false);
  ASSERT_TRUE(sim->publish(message));
  ASSERT_TRUE(gated->wait_entered());

  // Two restarts while the thread is held: disconnect, connect, disconnect, connect queued.
  for (int round = 0; round < 2; ++round) {
    const auto before = connections_to(sim->pub_port());
    ASSERT_FALSE(before.empty());
    sim->stop();
    ASSERT_TRUE(sim->start());
    const auto until = Clock::now() + 10s;
    auto reconnected = [&] {
      for (const auto& inode : connections_to(sim->pub_port()))
        if (!before.contains(inode)) return true;
      return false;
    };
    while (!reconnected() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(reconnected()) << "round " << round;
  }
  gated->release();

  // Each change counts: the first identify is stale before it could apply anything, the last
  // one syncs. The state ends synced, after two resets.
  auto synced = sink->next("ipc:state-synced");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->payload, kGoldenSynced);
  EXPECT_EQ(snapshot().serialize(), kGoldenSynced);
  EXPECT_TRUE(tap.wait_line("SUB transport connected (gen 3)"));
  EXPECT_TRUE(tap.wait_line("SUB transport connected (gen 5)"));
  std::vector<std::string> after_publication;
  bool seen = false;
  for (const auto& event : sink->all()) {
    if (event.event == "ipc:conn-status") seen = true;
    if (seen) after_publication.push_back(event.event);
  }
  EXPECT_EQ(after_publication, (std::vector<std::string>{"ipc:conn-status", "ipc:disconnected",
                                                         "ipc:disconnected", "ipc:state-synced"}));
}

// --- frames over the bound -------------------------------------------------------------------

constexpr std::size_t kBound = zorvane_ui::zmq_bridge::limits::kMaxFrameBytes;
const char* const kRefused = "recv: the answer was refused: over 1048576 bytes or malformed";

TEST_F(BridgeTest, PublicationOverTheBoundIsRefusedAndTheLinkComesBack) {
  auto bridge = synced_bridge();
  ::PubData offline;
  offline.set_conn_status(false);
  ::PubData online;
  online.set_conn_status(true);

  ASSERT_TRUE(sim->publish_padded(offline, kBound));  // at the bound: taken
  auto taken = sink->next("ipc:conn-status");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->payload, "false");

  // One byte over: refused, and handled as a lost connection that comes back by itself.
  ASSERT_TRUE(sim->publish_padded(online, kBound + 1));
  ASSERT_TRUE(sink->next("ipc:disconnected"));
  EXPECT_TRUE(tap.wait_line(
      "SUB connection dropped by libzmq (a frame over 1048576 bytes or a malformed one), "
      "connecting again"));
  auto synced = sink->next("ipc:state-synced");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->payload, kGoldenSynced);
  EXPECT_TRUE(finishes_within(1000ms, [bridge = bridge.get()] {
    auto reply = bridge->request(kSignOut);
    EXPECT_TRUE(reply) << reply.error();
  }));

  // Publications flow again (the new subscription may still be on its way at first).
  std::optional<Recorded> next;
  for (int attempt = 0; attempt < 50 && !next; ++attempt) {
    ASSERT_TRUE(sim->publish(online));
    next = sink->next("ipc:conn-status", 100ms);
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "true");
  EXPECT_TRUE(snapshot().conn_status);
}

// Waits until standard error holds `line` at least `count` times.
bool wait_line_count(StderrTap& tap, const std::string& line, std::size_t count) {
  const auto until = Clock::now() + 5s;
  while (true) {
    const std::string text = tap.text();
    std::size_t seen = 0;
    for (auto at = text.find(line + '\n'); at != std::string::npos;
         at = text.find(line + '\n', at + 1)) {
      ++seen;
    }
    if (seen >= count) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(BridgeTest, AnswerOverTheBoundFailsItsExchangeAndTheNextIsAnswered) {
  sim->set_auto_publish(false);
  auto bridge = make_bridge(endpoints(/*recv_ms=*/1500, /*send_ms=*/1000));
  ASSERT_TRUE(bridge.start(app()));
  ASSERT_TRUE(sink->next("ipc:state-synced"));

  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // nullptr: answered
  };
  const Case cases[] = {
      {"at the bound", Reply::with_status(0).padded_to(kBound), nullptr},
      {"one byte over", Reply::with_status(0).padded_to(kBound + 1), kRefused},
      // Refused after the exchange gave up on it: the link must not stay without a connection.
      {"one byte over, late", Reply::with_status(0).padded_to(kBound + 1).after(2000ms),
       "recv: Resource temporarily unavailable"},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->push_reply(c.reply);
    auto reply = bridge.request(kSignOut);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_TRUE(wait_line_count(
          tap,
          "REQ connection dropped by libzmq (a frame over 1048576 bytes or a malformed one), "
          "connecting again",
          ++refused));
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->size(), kBound);
      EXPECT_EQ(parse_reply(*reply).status(), 0);
    }
    EXPECT_TRUE(finishes_within(1000ms, [&bridge] {
      auto next = bridge.request(kSignOut);
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(parse_reply(*next).status(), 0);
    }));
  }
}

TEST_F(BridgeTest, IdentifyAnswerOverTheBoundIsRetriedUntilItFits) {
  sim->set_auto_publish(false);
  sim->set_reply(agent_sim::RequestKind::Identify,
                 Reply::of(Reply::Kind::StateSync).padded_to(kBound + 1));
  auto bridge = make_bridge(endpoints(/*recv_ms=*/5000, /*send_ms=*/1000));
  ASSERT_TRUE(bridge.start(app()));
  ASSERT_TRUE(tap.wait_line(std::string("identify failed: ") + kRefused + ", retrying in 1s"));
  // Commands are answered in between the attempts.
  EXPECT_TRUE(finishes_within(1000ms, [&bridge] {
    auto reply = bridge.request(kSignOut);
    EXPECT_TRUE(reply) << reply.error();
  }));
  EXPECT_FALSE(sink->next("ipc:state-synced", 0ms));
  EXPECT_EQ(snapshot(), IpcState{});

  sim->set_reply(agent_sim::RequestKind::Identify, Reply::of(Reply::Kind::StateSync));
  auto synced = sink->next("ipc:state-synced");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->payload, kGoldenSynced);
}

// A plain TCP server on a loopback port that echoes what it reads (so a ZMTP peer meets its own
// greeting and breaks the handshake off), noting when each connection came.
class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "echo server: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::vector<Clock::time_point> accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void serve() {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (!fds[i].revents) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 || write(fds[i].fd, buffer, static_cast<std::size_t>(n)) != n) {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<long>(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        accepted_.push_back(Clock::now());
        fds.push_back({client, POLLIN, 0});
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> accepted_;
  std::thread thread_;
};

TEST_F(BridgeTest, APeerThatIsNotTheServiceIsTriedAgainAfterGrowingPauses) {
  EchoServer req;
  EchoServer sub;
  Endpoints e = endpoints();
  e.req = req.endpoint();
  e.sub = sub.endpoint();
  auto bridge = make_bridge(e);
  ASSERT_TRUE(bridge.start(app()));
  std::this_thread::sleep_for(12s);

  for (auto [name, server] : {std::pair{"REQ", &req}, std::pair{"SUB", &sub}}) {
    SCOPED_TRACE(name);
    const auto times = server->accepted();
    // 0.5, 1, 2 and 4 s after the handshake is given up (a quarter second after it broke off):
    // five or six connections in 12 s, where connecting again at once made one every 0.25-1 s.
    ASSERT_GE(times.size(), 5u);
    EXPECT_LE(times.size(), 6u);
    std::vector<long long> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) {
      gaps.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count());
    }
    const long long expected[] = {750, 1250, 2250, 4250};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_GE(gaps[i], expected[i] - 100) << "gap " << i;
      EXPECT_LE(gaps[i], expected[i] + 1100) << "gap " << i;
    }
    for (const char* pause : {"500", "1000", "2000", "4000"}) {
      EXPECT_TRUE(tap.has_line(std::string(name) +
                               " connection dropped by libzmq (the peer broke off the ZMTP "
                               "handshake: it is not the service), connecting again in " +
                               pause + " ms"))
          << pause;
    }
  }
  EXPECT_EQ(tap.text().find("a frame over"), std::string::npos);
}

TEST(ApplyStateSync, StaleAnswerNeverOverwritesALaterDisconnect) {
  auto app_state = std::make_shared<AppState>();
  auto states = std::make_shared<shell::ManagedStates>();
  states->manage(app_state);
  auto sink = std::make_shared<RecordingSink>();
  shell::AppHandle app(states, sink);
  zorvane_ui::proto::IdentifyStateSync answer;
  answer.version = 66048;
  answer.api_endpoint = "http://x";

  zorvane_ui::zmq_bridge::Generation generation{5};
  EXPECT_FALSE(zorvane_ui::zmq_bridge::apply_state_sync(app, answer, generation, 4));
  EXPECT_EQ(*app_state->lock(), IpcState{});
  EXPECT_TRUE(sink->all().empty());

  EXPECT_TRUE(zorvane_ui::zmq_bridge::apply_state_sync(app, answer, generation, 5));
  EXPECT_TRUE(app_state->lock()->connected);
  ASSERT_EQ(sink->all().size(), 1u);
  EXPECT_EQ(sink->all()[0].payload,
            R"({"connected":true,"connStatus":false,"version":66048,"apiEndpoint":"http://x",)"
            R"("authInfo":null,"session":null})");
}

TEST(SubscriberThread, MissingAppStateEndsOnlyThatThread) {
  StderrTap tap;
  agent_sim::AgentSim sim({.rep_port = 0, .pub_port = 0});
  ASSERT_TRUE(sim.start());
  auto states = std::make_shared<shell::ManagedStates>();  // AppState never managed
  shell::AppHandle app(states, std::make_shared<RecordingSink>());
  Endpoints e;
  e.req = sim.rep_endpoint();
  e.sub = sim.pub_endpoint();
  auto bridge = ZmqBridge::create(e);
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->start(app));
  ::PubData message;
  message.set_conn_status(true);
  ASSERT_TRUE(sim.wait_for_subscribers(1, 5s));
  ASSERT_TRUE(sim.publish(message));
  EXPECT_TRUE(tap.wait_line("state() called before manage() for zorvane_ui::state::AppState"));
  // The REQ socket still serves requests.
  EXPECT_TRUE(bridge->request(kSignOut));
}

// --- set-up failures and teardown -------------------------------------------------------------

struct SetupCase {
  const char* name;
  std::function<void(Endpoints&)> change;
  const char* line;
};

TEST_F(BridgeTest, SetupFailurePrintsItsLineAndLeavesRequestsWorking) {
  const SetupCase cases[] = {
      {"monitor endpoint not inproc", [](Endpoints& e) { e.monitor = "tcp://127.0.0.1:1"; },
       "SUB monitor error: Protocol not supported"},
      {"malformed SUB endpoint", [](Endpoints& e) { e.sub = "tcp://no-port"; },
       "SUB connect error: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = endpoints();
    c.change(e);
    auto bridge = make_bridge(e);
    ASSERT_TRUE(bridge.start(app()));
    EXPECT_TRUE(tap.wait_line(c.line));
    EXPECT_TRUE(bridge.is_running());  // the flag stays set; only the thread ended
    auto reply = bridge.request(kSignOut);
    EXPECT_TRUE(reply) << reply.error();
    auto owned = std::make_shared<ZmqBridge>(std::move(bridge));
    EXPECT_TRUE(finishes_within(500ms, [owned = std::move(owned)]() mutable { owned.reset(); }));
  }
}

TEST_F(BridgeTest, SecondStartRunsASecondSubscriberWhoseMonitorIsTaken) {
  auto bridge = synced_bridge();
  ASSERT_TRUE(bridge->start(app()));
  EXPECT_TRUE(tap.wait_line("SUB monitor error: Address already in use"));
}

TEST_F(BridgeTest, TeardownNeverHangs) {
  // Never started: nothing to join; the REQ socket and the context are released.
  { auto bridge = make_bridge(endpoints()); }

  // A request queued for an absent service must not keep the context alive on close.
  sim->stop();
  {
    auto bridge = make_bridge(endpoints(200, 200));
    ASSERT_TRUE(bridge.start(app()));
    EXPECT_FALSE(bridge.request(kSignOut));
    auto owned = std::make_shared<ZmqBridge>(std::move(bridge));
    EXPECT_TRUE(finishes_within(1500ms, [owned = std::move(owned)]() mutable { owned.reset(); }));
  }

  // An identify thread in the middle of its attempt: teardown joins the subscriber thread only.
  ASSERT_TRUE(sim->start());
  sim->set_reply(agent_sim::RequestKind::Identify, Reply::of(Reply::Kind::StateSync).after(2000ms));
  auto bridge = std::make_unique<ZmqBridge>(make_bridge(endpoints(1500, 300)));
  ASSERT_TRUE(bridge->start(app()));
  ASSERT_TRUE(sim->wait_for_requests(1, 5s));
  std::shared_ptr<ZmqBridge> owned = std::move(bridge);
  EXPECT_TRUE(finishes_within(1500ms, [owned = std::move(owned)]() mutable { owned.reset(); }));
  // The identify thread gives up after its receive time-out and never applies anything.
  EXPECT_TRUE(
      tap.wait_line("identify failed: recv: Resource temporarily unavailable, "
                    "retrying in 1s",
                    5s));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sim->requests().size(), 1u);
  EXPECT_FALSE(sink->next("ipc:state-synced", 0ms));
}

}  // namespace
