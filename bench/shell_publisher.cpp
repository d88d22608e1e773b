// The shell benchmark's event source: the simulated agent service with the sample state (a
// signed-in user, the service connected), driven by commands on standard input:
//   burst N    publishes N connection-status frames as fast as it can, all "connected" but
//              the last, "disconnected" (so the page shows "disconnected" only once the last
//              frame is in); answers "ok <epoch µs of the last frame>"
//   pace N MS  publishes N frames one at a time, MS ms apart, alternating the status;
//              answers "ok <epoch µs of each frame, comma-separated>"
//   quit
//   shell_publisher [REP_PORT PUB_PORT]   (default: any free ports)
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "agent_sim.hpp"

namespace {

long long epoch_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void publish_status(agent_sim::AgentSim& sim, bool connected) {
  ::PubData message;
  message.set_conn_status(connected);
  sim.publish(message);
}

}  // namespace

int main(int argc, char** argv) {
  agent_sim::Options options;
  options.rep_port = argc == 3 ? std::atoi(argv[1]) : 0;
  options.pub_port = argc == 3 ? std::atoi(argv[2]) : 0;
  options.http_port = 0;
  agent_sim::AgentSim sim(options);
  if (auto started = sim.start(); !started) {
    std::cerr << "start: " << started.error() << "\n";
    return 1;
  }
  sim.set_state(
      agent_sim::AgentSim::sample_state("http://127.0.0.1:" + std::to_string(sim.http_port())));
  std::cout << "agent-sim ready rep=" << sim.rep_port() << " pub=" << sim.pub_port()
            << " http=" << sim.http_port() << std::endl;
  std::string command;
  while (std::cin >> command) {
    if (command == "quit") break;
    if (command == "burst") {
      int count = 0;
      std::cin >> count;
      for (int i = 1; i < count; ++i) publish_status(sim, true);
      publish_status(sim, false);
      std::cout << "ok " << epoch_us() << std::endl;
    } else if (command == "pace") {
      int count = 0;
      int gap_ms = 0;
      std::cin >> count >> gap_ms;
      std::string times;
      for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        const long long at = epoch_us();
        publish_status(sim, i % 2 == 1);
        times += (i ? "," : "") + std::to_string(at);
      }
      std::cout << "ok " << times << std::endl;
    } else {
      std::cout << "error: burst N | pace N MS | quit" << std::endl;
    }
  }
  return 0;
}
