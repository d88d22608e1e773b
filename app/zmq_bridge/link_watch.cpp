#include "app/zmq_bridge/link_watch.hpp"

#include <zmq.h>

#include "app/zmq_bridge/diagnostics.hpp"
#include "app/zmq_bridge/frame_limits.hpp"
#include "app/zmq_bridge/zmq_socket.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui::zmq_bridge {

void LinkWatch::saw(unsigned event, Clock::time_point now) {
  switch (event) {
    case ZMQ_EVENT_DISCONNECTED:
      lost_at_ = now;
      break;
    case ZMQ_EVENT_CONNECT_RETRIED:
    case ZMQ_EVENT_CONNECT_DELAYED:
    case ZMQ_EVENT_CONNECTED:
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

void connect_again_if_given_up(LinkWatch& watch, zmq::Socket& socket, const std::string& endpoint,
                               std::string_view name, std::string_view connect_failure) {
  if (!watch.given_up(LinkWatch::Clock::now())) return;
  print_line(shell::format(
      "{} connection dropped by libzmq (a frame over {} bytes or a malformed one), connecting "
      "again",
      name, limits::kMaxFrameBytes));
  (void)socket.disconnect(endpoint);
  if (auto connected = socket.connect(endpoint); !connected) {
    print_line(shell::format("{}: {}", connect_failure, connected.error().text()));
  }
  watch.reconnected();
}

}  // namespace zorvane_ui::zmq_bridge
