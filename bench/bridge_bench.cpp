// Request round trips: ZmqBridge::request against agent-sim, beside a bare libzmq REQ/REP pair
// on the same loopback, printed as a ratio at the end of the run.

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "agent_sim.hpp"
#include "app/state/app_state.hpp"
#include "app/zmq_bridge/zmq_bridge.hpp"

namespace {

namespace zb = zorvane_ui::zmq_bridge;

const zorvane_ui::proto::RequestData kSignOut{.payload = zorvane_ui::proto::SignOut{true}};

class NullSink : public shell::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

void BM_BridgeRequest(benchmark::State& state) {
  agent_sim::AgentSim sim({.rep_port = 0, .pub_port = 0});
  if (!sim.start()) return state.SkipWithError("agent-sim did not start");
  sim.set_auto_publish(false);
  auto states = std::make_shared<shell::ManagedStates>();
  states->manage(std::make_shared<zorvane_ui::state::AppState>());
  zb::Endpoints endpoints;
  endpoints.req = sim.rep_endpoint();
  endpoints.sub = sim.pub_endpoint();
  auto bridge = zb::ZmqBridge::create(endpoints);
  if (!bridge || !bridge->start(shell::AppHandle(states, std::make_shared<NullSink>()))) {
    return state.SkipWithError("bridge did not start");
  }
  sim.wait_for_requests(1, std::chrono::seconds(5));  // let the identify exchange pass first
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto _ : state) {
    auto reply = bridge->request(kSignOut);
    if (!reply) return state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply->data());
  }
}
BENCHMARK(BM_BridgeRequest)->UseRealTime();

void BM_BareReqRep(benchmark::State& state) {
  void* context = zmq_ctx_new();
  void* rep = zmq_socket(context, ZMQ_REP);
  zmq_bind(rep, "tcp://127.0.0.1:*");
  char endpoint[256];
  std::size_t size = sizeof endpoint;
  zmq_getsockopt(rep, ZMQ_LAST_ENDPOINT, endpoint, &size);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    int timeout = 100;
    zmq_setsockopt(rep, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[64];
    const char status[] = {0x08, 0x00};
    while (!stop) {
      if (zmq_recv(rep, buffer, sizeof buffer, 0) < 0) continue;
      zmq_send(rep, status, sizeof status, 0);
    }
  });
  void* req = zmq_socket(context, ZMQ_REQ);
  zmq_connect(req, endpoint);
  const char request[] = {0x20, 0x01};
  char reply[64];
  for (auto _ : state) {
    zmq_send(req, request, sizeof request, 0);
    benchmark::DoNotOptimize(zmq_recv(req, reply, sizeof reply, 0));
  }
  stop = true;
  server.join();
  int linger = 0;
  zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger);
  zmq_close(req);
  zmq_close(rep);
  zmq_ctx_term(context);
}
BENCHMARK(BM_BareReqRep)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bridge = reporter.times.find("BM_BridgeRequest/real_time");
  const auto bare = reporter.times.find("BM_BareReqRep/real_time");
  if (bridge != reporter.times.end() && bare != reporter.times.end() && bare->second > 0) {
    std::printf("bridge round trip / bare REQ-REP round trip: %.2fx\n",
                bridge->second / bare->second);
  }
  benchmark::Shutdown();
}
