// agent-sim: the local agent service simulator as a program. Control lines on standard input,
// one answer line each on standard output (README.md).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "agent_sim.hpp"

namespace {

// Printed on --help and after any bad argument or bad port value.
const char* const kUsage =
    "usage: agent-sim [--rep-port N] [--pub-port N] [--http-port N|off] [--sample]\n"
    "  Simulates the local agent service on 127.0.0.1: REP (default 5134), PUB (default 5135)\n"
    "  and the HTTP login API (default 5136). --sample starts with a sample state: version\n"
    "  66048, connected, a signed-in user, a scheduled session with two PDF attachments, and the\n"
    "  login user candidate/secret. Port 0 picks a free port. Control commands are read from\n"
    "  standard input, one per line ('help' lists them); each gets one answer line.\n";

// "off" yields -1; otherwise the whole text must be a decimal number from 0 to 65535. For example,
// "80x" stops stoi at 2 of 3 characters and is rejected, while stoi's exceptions for non-numbers
// or values beyond int are caught and also give false.
bool parse_port(const char* text, int& port) {
  const std::string value = text;
  if (value == "off") return port = -1, true;
  try {
    std::size_t used = 0;
    port = std::stoi(value, &used);
    return used == value.size() && port >= 0 && port <= 65535;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  agent_sim::Options options;
  options.http_port = 5136;
  bool sample = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument as the option's value and exits with status 2 when it is missing
    // or not a port.
    auto port_arg = [&](int& port) {
      if (i + 1 >= argc || !parse_port(argv[++i], port)) {
        std::fprintf(stderr, "agent-sim: %s needs a port\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--rep-port") {
      port_arg(options.rep_port);
    } else if (arg == "--pub-port") {
      port_arg(options.pub_port);
    } else if (arg == "--http-port") {
      port_arg(options.http_port);
    } else if (arg == "--sample") {
      sample = true;
    } else {
      std::fprintf(stderr, "agent-sim: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Only the HTTP port may be off (-1).
  if (options.rep_port < 0 || options.pub_port < 0) {
    std::fprintf(stderr, "agent-sim: the REP and PUB ports cannot be off\n");
    return 2;
  }

  // Signals are taken by sigwait below; every thread started from here on has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  agent_sim::AgentSim sim(options);
  // A failed start prints its error and exits with status 1 before anything is read from standard
  // input.
  if (auto started = sim.start(); !started) {
    std::fprintf(stderr, "agent-sim: %s\n", started.error().c_str());
    return 1;
  }
  // The sample state is applied only after start succeeds, through the same control path that
  // standard-input commands use.
  if (sample) {
    sim.control("sample");
    sim.add_http_user("candidate", "secret", agent_sim::AgentSim::sample_user());
  }
  // Printed after start so that a requested port 0 shows the port actually bound; the flush lets a
  // parent reading a pipe see the line at once.
  std::printf("agent-sim ready rep=%d pub=%d http=%d\n", sim.rep_port(), sim.pub_port(),
              sim.http_port());
  std::fflush(stdout);

  std::thread([&sim] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      const std::string answer = sim.control(line);
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
    }
    // On "quit", or on a read failure other than end of input, the thread sends SIGTERM to its own
    // process so the sigwait in main returns and the simulator stops.
    if (std::cin.eof() && line != "quit") return;  // no more input: serve until a signal
    kill(getpid(), SIGTERM);
  }).detach();

  int received = 0;
  // Blocks until SIGINT or SIGTERM arrives, from outside or from the reader thread.
  sigwait(&signals, &received);
  sim.stop();
  std::fflush(stdout);
  // _exit runs no destructors or atexit handlers and does not flush stdio, hence the flush just
  // above; the detached reader, possibly still blocked in getline, is never joined.
  _exit(0);
}
