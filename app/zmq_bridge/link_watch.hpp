#pragma once
// Tells from a socket's monitor events whether libzmq has given up one of its connections.
// After a lost connection libzmq announces its reconnection attempt (ZMQ_EVENT_CONNECT_RETRIED)
// together with the disconnect; after a frame it refused (over ZMQ_MAXMSGSIZE, or malformed) it
// drops the connection and never connects again, and the disconnect comes alone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane_ui::zmq_bridge {

namespace zmq {
class Socket;
}

class LinkWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Every monitor event of the socket, in arrival order.
  void saw(unsigned event, Clock::time_point now);
  // A disconnect that no reconnection attempt followed within the announcement wait.
  bool given_up(Clock::time_point now) const;
  // How much longer a disconnect without announcement may wait for one (nothing when none waits).
  std::optional<Clock::duration> undecided(Clock::time_point now) const;
  // The owner connected the socket again itself.
  void reconnected() { lost_at_.reset(); }

 private:
  std::optional<Clock::time_point> lost_at_;
};

// When `watch` tells that libzmq gave the connection up: one line naming the socket (`name`),
// then `socket` connects to `endpoint` again; a failure to connect is one line after
// `connect_failure`.
void connect_again_if_given_up(LinkWatch& watch, zmq::Socket& socket, const std::string& endpoint,
                               std::string_view name, std::string_view connect_failure);

}  // namespace zorvane_ui::zmq_bridge
