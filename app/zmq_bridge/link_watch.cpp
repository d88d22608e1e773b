/*
 * Keeps LinkWatch's state from socket monitor events and reconnects a socket that the watch judges
 * libzmq to have abandoned. saw() stores when a disconnect happened and whether its handshake had
 * completed; a later retry or delay announcement, or a new connection, clears that record.
 * given_up, undecided and next_look compare the stored time with kReconnectAnnouncementWait, while
 * start_pause and pause_left manage a doubling back-off for broken-off handshakes.
 * connect_again_if_given_up combines them: it checks given_up, honours any pause, reconnects, and
 * then calls reconnected().
 */
#include "app/zmq_bridge/link_watch.hpp"

#include <zmq.h>

#include <algorithm>

#include "app/zmq_bridge/diagnostics.hpp"
#include "app/zmq_bridge/frame_limits.hpp"
#include "app/zmq_bridge/zmq_socket.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui::zmq_bridge {

// Whether a handshake succeeded since the last CONNECTED decides lost_in_handshake_ at the next
// disconnect. A successful handshake also ends the reconnecting phase and resets the back-off to
// 500 ms.
void LinkWatch::saw(unsigned event, Clock::time_point now) {
  switch (event) {
    case ZMQ_EVENT_DISCONNECTED:
      lost_at_ = now;
      lost_in_handshake_ = !handshaken_;
      break;
    case ZMQ_EVENT_CONNECTED:
      handshaken_ = false;
      lost_at_.reset();
      break;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
      handshaken_ = true;
      reconnecting_ = false;
      next_pause_ = kFirstPause;
      break;
    case ZMQ_EVENT_CONNECT_RETRIED:
    case ZMQ_EVENT_CONNECT_DELAYED:
      lost_at_.reset();
      break;
    default:
      break;
  }
}

bool LinkWatch::given_up(Clock::time_point now) const {
  return lost_at_ && now - *lost_at_ >= limits::kReconnectAnnouncementWait;
}

std::optional<LinkWatch::Clock::duration> LinkWatch::undecided(Clock::time_point now) const {
  if (!lost_at_ || given_up(now)) return std::nullopt;
  return *lost_at_ + limits::kReconnectAnnouncementWait - now;
}

// Successive pauses run 500, 1000, 2000, 4000, 4000 ms. While one is set, nothing new starts, and
// only reconnected() clears it.
std::optional<LinkWatch::Clock::duration> LinkWatch::start_pause(Clock::time_point now) {
  if (pause_until_) return std::nullopt;
  const Clock::duration pause = next_pause_;
  pause_until_ = now + pause;
  next_pause_ = std::min(next_pause_ * 2, kMaxPause);
  return pause;
}

std::optional<LinkWatch::Clock::duration> LinkWatch::pause_left(Clock::time_point now) const {
  if (!pause_until_) return std::nullopt;
  return std::max(*pause_until_ - now, Clock::duration::zero());
}

// For example, with 150 ms of the announcement wait left and 300 ms of pause left, the result is
// 150 ms. While reconnecting with nothing pending, the next look comes after the 250 ms wait.
std::optional<LinkWatch::Clock::duration> LinkWatch::next_look(Clock::time_point now) const {
  auto wait = undecided(now);
  if (auto left = pause_left(now)) wait = wait ? std::min(*wait, *left) : *left;
  if (reconnecting_ && !wait) wait = limits::kReconnectAnnouncementWait;
  return wait;
}

void LinkWatch::reconnected() {
  lost_at_.reset();
  pause_until_.reset();
  reconnecting_ = true;
}

void connect_again_if_given_up(LinkWatch& watch, zmq::Socket& socket, const std::string& endpoint,
                               std::string_view name, std::string_view connect_failure) {
  const auto now = LinkWatch::Clock::now();
  if (!watch.given_up(now)) return;
  if (watch.lost_in_handshake()) {
    if (auto pause = watch.start_pause(now)) {
      print_line(shell::format(
          "{} connection dropped by libzmq (the peer broke off the ZMTP handshake: it is not the "
          "service), connecting again in {} ms",
          name, std::chrono::duration_cast<std::chrono::milliseconds>(*pause).count()));
    }
    // Returns without reconnecting until the pause has run out; a later call then proceeds,
    // because start_pause adds no new pause while one is set.
    if (auto left = watch.pause_left(now); left && *left > LinkWatch::Clock::duration::zero())
      return;
  } else {
    print_line(shell::format(
        "{} connection dropped by libzmq (a frame over {} bytes or a malformed one), connecting "
        "again",
        name, limits::kMaxFrameBytes));
  }
  (void)socket.disconnect(endpoint);
  if (auto connected = socket.connect(endpoint); !connected) {
    print_line(shell::format("{}: {}", connect_failure, connected.error().text()));
  }
  watch.reconnected();
}

}  // namespace zorvane_ui::zmq_bridge
