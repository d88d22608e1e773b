// The shell benchmark's event source: the simulated agent service with the sample state, which
// on "burst N" publishes N connection-status changes from many threads at once (agent-sim's
// control language publishes one frame per command, far slower than the shell delivers).
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent_sim.hpp"

int main() {
  agent_sim::Options options;
  options.rep_port = 0;
  options.pub_port = 0;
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
    if (command != "burst") {
      std::cout << "error: burst N | quit" << std::endl;
      continue;
    }
    int count = 0;
    std::cin >> count;
    constexpr int kThreads = 64;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&sim, t, count] {
        for (int i = t; i < count; i += kThreads) {
          ::PubData message;
          message.set_conn_status(i % 2 == 0);
          sim.publish(message);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::cout << "ok" << std::endl;
  }
  return 0;
}
