#pragma once
// Tells from a socket's monitor events whether libzmq has given up one of its connections, and
// why. After a lost connection libzmq announces its reconnection attempt
// (ZMQ_EVENT_CONNECT_RETRIED) together with the disconnect. After a protocol error it drops the
// connection and never connects again, and the disconnect comes alone: a frame it refused (over
// ZMQ_MAXMSGSIZE, or malformed) once the ZMTP handshake had succeeded
// (ZMQ_EVENT_HANDSHAKE_SUCCEEDED), or a peer that broke off the handshake (something else holds the
// service's port).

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
  // The connection given up had not completed its handshake: the peer is not the service.
  bool lost_in_handshake() const { return lost_in_handshake_; }

  // After a broken-off handshake the socket connects again only after a pause, which doubles with
  // every further one up to kMaxPause and starts again from kFirstPause once a handshake succeeds.
  // Starts the pause and gives its length; nothing when one runs already.
  std::optional<Clock::duration> start_pause(Clock::time_point now);
  // How much of the running pause is left (nothing when none runs).
  std::optional<Clock::duration> pause_left(Clock::time_point now) const;

  // When the owner should look again: the end of the running announcement wait or pause, and
  // soon after the owner connected again until that connection's handshake succeeds (so that one
  // broken off again is seen at once).
  std::optional<Clock::duration> next_look(Clock::time_point now) const;

  // The owner connected the socket again itself.
  void reconnected();

 private:
  static constexpr Clock::duration kFirstPause = std::chrono::milliseconds(500);
  static constexpr Clock::duration kMaxPause = std::chrono::seconds(4);

  std::optional<Clock::time_point> lost_at_;
  bool handshaken_ = false;
  bool lost_in_handshake_ = false;
  Clock::duration next_pause_ = kFirstPause;
  std::optional<Clock::time_point> pause_until_;
  bool reconnecting_ = false;
};

// When `watch` tells that libzmq gave the connection up: one line naming the socket (`name`) and
// what happened, then `socket` connects to `endpoint` again, at once after a refused frame, after
// the watch's pause after a broken-off handshake; a failure to connect is one line after
// `connect_failure`.
void connect_again_if_given_up(LinkWatch& watch, zmq::Socket& socket, const std::string& endpoint,
                               std::string_view name, std::string_view connect_failure);

}  // namespace zorvane_ui::zmq_bridge
