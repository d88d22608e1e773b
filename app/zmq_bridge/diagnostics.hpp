#pragma once
// Diagnostics of the service link: one line each on standard error.

#include <cstdio>
#include <string>

namespace zorvane_ui::zmq_bridge {

// Written in one call, so that the lines of several threads never mix.
inline void print_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zorvane_ui::zmq_bridge
