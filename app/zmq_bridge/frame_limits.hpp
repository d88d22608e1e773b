#pragma once
// The bounds the bridge puts on what the local service sends, beside its time-outs.

#include <chrono>
#include <cstdint>

namespace zorvane_ui::zmq_bridge::limits {

using namespace std::chrono_literals;

// The largest frame taken from the service, on the REQ and the SUB socket alike (ZMQ_MAXMSGSIZE:
// libzmq refuses a longer frame from its length header, before it holds any of it). Real frames
// are a few KiB: a state answer with a session of a few dozen attachments and a user. Every
// frame becomes an event or a command answer that the page parses and renders whole, and frames
// of a few MiB already stall it for seconds, so the bound sits well below that and far above
// any real frame.
inline constexpr std::int64_t kMaxFrameBytes = std::int64_t{1} << 20;

// libzmq drops the connection that carried a refused frame and, unlike after a lost connection,
// never connects again; it says which of the two it was only by announcing a reconnection
// attempt (ZMQ_EVENT_CONNECT_RETRIED) right after the disconnect. A disconnect without that
// announcement for this long means the bridge connects again itself.
inline constexpr std::chrono::milliseconds kReconnectAnnouncementWait = 250ms;

}  // namespace zorvane_ui::zmq_bridge::limits
