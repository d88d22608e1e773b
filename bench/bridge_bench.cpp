// The bridge against one agent-sim: request round trips through ZmqBridge::request beside a bare
// libzmq REQ socket (its own context) talking to the same agent-sim, in interleaved rounds; and a
// burst of 10,000 published frames taken by the bridge's subscriber beside a bare SUB socket
// (its own context) receiving the same burst at the same time.

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_sim.hpp"
#include "app/proto/codec.hpp"
#include "app/state/app_state.hpp"
#include "app/zmq_bridge/zmq_bridge.hpp"
#include "interleaved.hpp"

namespace {

namespace zb = zorvane_ui::zmq_bridge;
using Clock = std::chrono::steady_clock;

// The same request goes through the bridge and, encoded by encode_request, through the bare REQ
// socket, so both sides exchange identical frames.
const zorvane_ui::proto::RequestData kSignOut{.payload = zorvane_ui::proto::SignOut{true}};
constexpr int kBurst = 10000;

// Notes when the session of the burst's last frame has been emitted.
class BurstSink : public shell::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    if (event != "ipc:session") return;
    // Only the last frame's session matters: with kBurst 10000 the search text is "id":"s9999"
    // with its quotes, and the closing quote keeps an id such as s99990 from matching.
    if (payload.find("\"id\":\"s" + std::to_string(kBurst - 1) + "\"") == std::string::npos) {
      return;
    }
    std::lock_guard lock(mutex_);
    final_at_ = Clock::now();
    changed_.notify_all();
  }
  // Called before each round, so wait does not return the time left over from the round before.
  void reset() {
    std::lock_guard lock(mutex_);
    final_at_.reset();
  }
  std::optional<Clock::time_point> wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // Returns once the final session is seen or the limit passes; after a time-out the result is
    // empty.
    changed_.wait_for(lock, limit, [&] { return final_at_.has_value(); });
    return final_at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> final_at_;
};

// One agent-sim, one bridge and one bare REQ socket for the whole run.
struct Setup {
  agent_sim::AgentSim sim{{.rep_port = 0, .pub_port = 0}};
  std::shared_ptr<BurstSink> sink = std::make_shared<BurstSink>();
  std::shared_ptr<zorvane_ui::state::AppState> app_state =
      std::make_shared<zorvane_ui::state::AppState>();
  std::optional<zb::ZmqBridge> bridge;
  void* bare_context = nullptr;
  void* bare_req = nullptr;
  std::string error;

  Setup() {
    if (auto started = sim.start(); !started) {
      error = "agent-sim: " + started.error();
      return;
    }
    sim.set_auto_publish(false);
    auto states = std::make_shared<shell::ManagedStates>();
    states->manage(app_state);
    zb::Endpoints endpoints;
    endpoints.req = sim.rep_endpoint();
    endpoints.sub = sim.pub_endpoint();
    auto created = zb::ZmqBridge::create(endpoints);
    // The sink receives the bridge's emitted events; the bridge is kept only if both create and
    // start succeed.
    if (!created || !created->start(shell::AppHandle(states, sink))) {
      error = "bridge did not start";
      return;
    }
    bridge.emplace(std::move(*created));
    sim.wait_for_requests(1, std::chrono::seconds(5));  // the identify exchange
    // A PUB socket drops frames for subscribers that have not joined yet, so the burst must not
    // start before the bridge's subscriber is connected.
    sim.wait_for_subscribers(1, std::chrono::seconds(5));

    bare_context = zmq_ctx_new();
    bare_req = zmq_socket(bare_context, ZMQ_REQ);
    int linger = 0;
    // Linger 0 keeps zmq_close and zmq_ctx_term from waiting for an unanswered request.
    zmq_setsockopt(bare_req, ZMQ_LINGER, &linger, sizeof linger);
    zmq_connect(bare_req, sim.rep_endpoint().c_str());
  }
  ~Setup() {
    if (bare_req) zmq_close(bare_req);
    if (bare_context) zmq_ctx_term(bare_context);
  }
};

Setup& setup() {
  // Built on the first call; main calls it before any benchmark, and every benchmark then shares
  // this one sim, bridge and REQ socket.
  static Setup instance;
  return instance;
}

void BM_BridgeRequest(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    auto reply = s.bridge->request(kSignOut);
    if (!reply) return state.SkipWithError(reply.error().c_str());
    // Keeps the reply from being optimised away so the round trip is really measured.
    benchmark::DoNotOptimize(reply->data());
  }
}
// Real time, because most of each iteration is spent waiting on sockets, not using the CPU.
BENCHMARK(BM_BridgeRequest)->UseRealTime()->MinTime(0.3);

void BM_BareReqRequest(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto request = zorvane_ui::proto::encode_request(kSignOut);
  // zmq_recv cuts a longer reply down to 256 bytes but still succeeds, and only success is
  // checked.
  char reply[256];
  for (auto _ : state) {
    if (zmq_send(s.bare_req, request.data(), request.size(), 0) < 0 ||
        zmq_recv(s.bare_req, reply, sizeof reply, 0) < 0) {
      return state.SkipWithError("bare REQ exchange failed");
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareReqRequest)->UseRealTime()->MinTime(0.3);

struct BurstTimes {
  // Each time stays -1 when that side never reached its end.
  double ours_ms = -1;        // burst handed over -> final session emitted by the bridge
  double bare_ms = -1;        // burst handed over -> last frame received by the bare SUB
  double after_last_ms = -1;  // last frame handed to PUB -> final session emitted
  bool final_state_right = false;
};

BurstTimes run_burst(Setup& s, void* bare_sub) {
  std::vector<std::string> frames;
  // All frames are serialised before the clock starts, so serialising is not part of either time.
  frames.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    ::PubData message;
    auto* data = message.mutable_session_update()->mutable_data();
    data->set_state(::SESSION_STATE_RUNNING);
    data->set_id("s" + std::to_string(i));
    data->set_name("Mathematics final exam");
    frames.push_back(message.SerializeAsString());
  }
  s.sink->reset();
  std::atomic<bool> bare_done{false};
  Clock::time_point bare_at{};
  std::thread bare([&] {
    char buffer[512];
    // The loop ends early if a receive times out after the socket's 5000 ms RCVTIMEO, so join
    // cannot wait forever.
    for (int received = 0; received < kBurst;) {
      if (zmq_recv(bare_sub, buffer, sizeof buffer, 0) >= 0)
        ++received;
      else
        break;  // receive time-out: frames were lost
    }
    bare_at = Clock::now();
    bare_done = true;
  });
  // Both sides are timed from the same start, taken just before the frames are handed to the sim.
  const auto start = Clock::now();
  s.sim.publish_burst(std::move(frames));
  // Taken after publish_burst returns, so after_last_ms counts only the time from the hand-over to
  // the final emitted session.
  const auto handed_over = Clock::now();
  const auto final_at = s.sink->wait(std::chrono::seconds(30));
  bare.join();
  BurstTimes times;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  if (final_at) {
    times.ours_ms = ms(*final_at - start);
    times.after_last_ms = ms(*final_at - handed_over);
  }
  if (bare_done) times.bare_ms = ms(bare_at - start);
  auto ipc = s.app_state->lock();
  // Read under the state's lock: the round is right only if the stored session is the burst's
  // last, s9999.
  times.final_state_right = ipc->session && ipc->session->id == "s" + std::to_string(kBurst - 1);
  return times;
}

void burst_rows(Setup& s, int rounds) {
  void* context = zmq_ctx_new();
  void* sub = zmq_socket(context, ZMQ_SUB);
  // A receive high-water mark of 20000 is above the 10000 frames of a burst, so the bare SUB's
  // queue can hold a whole burst.
  const int hwm = 20000, timeout = 5000, linger = 0;
  zmq_setsockopt(sub, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
  zmq_connect(sub, s.sim.pub_endpoint().c_str());
  // Two subscribers: the bridge's and this bare SUB.
  s.sim.wait_for_subscribers(2, std::chrono::seconds(5));

  std::vector<double> ours, bare, after_last;
  int right = 0;
  for (int round = 0; round < rounds; ++round) {
    const BurstTimes times = run_burst(s, sub);
    std::printf("burst round %d: bridge %.1f ms, bare SUB %.1f ms, after last frame %.1f ms, %s\n",
                round + 1, times.ours_ms, times.bare_ms, times.after_last_ms,
                times.final_state_right ? "final state right" : "FINAL STATE WRONG");
    // Milliseconds become nanoseconds for median and duration_text: 12.5 ms becomes 1.25e7 ns and
    // prints as "12.50 ms".
    if (times.ours_ms >= 0) ours.push_back(times.ours_ms * 1e6);
    if (times.bare_ms >= 0) bare.push_back(times.bare_ms * 1e6);
    if (times.after_last_ms >= 0) after_last.push_back(times.after_last_ms * 1e6);
    right += times.final_state_right;
  }
  zmq_close(sub);
  zmq_ctx_term(context);

  // A side that never got there (frames lost) has no time.
  auto text = [](const std::vector<double>& ns) {
    return ns.empty() ? std::string("never") : bench::duration_text(bench::median(ns));
  };
  const double o = bench::median(ours), b = bench::median(bare);
  char ratio[32] = "-";
  // An empty side has median 0, so the ratio stays "-"; with medians of 40 ms and 20 ms it reads
  // "2.00x", ours over bare.
  if (o > 0 && b > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", o / b);
  std::printf("ROW|burst of %d PubData: final state emitted / bare SUB got all|%s|%s|%s|-\n",
              kBurst, text(ours).c_str(), text(bare).c_str(), ratio);
  std::printf("ROW|burst of %d PubData: last frame sent -> final state emitted|%s|-|-|<= 1 s\n",
              kBurst, text(after_last).c_str());
  std::printf("ROW|burst of %d PubData: rounds ending in the final state|%d of %d|-|-|all\n",
              kBurst, right, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto& s = setup();
  if (!s.error.empty()) {
    std::printf("bridge_bench: %s\n", s.error.c_str());
    return 1;
  }
  // One pair over 5 rounds; speed_up false makes the ratio bridge time over bare time, judged
  // against 1.15x.
  bench::run_interleaved({{"request round trip: bridge vs bare REQ (same agent-sim)",
                           "BM_BridgeRequest", "BM_BareReqRequest", "<= 1.15x", false}},
                         5);
  burst_rows(s, 5);
  benchmark::Shutdown();
  // _Exit does not flush stdio buffers, so the output is flushed here first.
  std::fflush(stdout);
  std::_Exit(0);  // the bridge's threads are detached; no teardown is measured here
}
