/*
 * Runs one request/reply exchange on a REQ socket while also reading that socket's connection
 * monitor. This lets a connection that libzmq dropped end the wait at once instead of at the
 * receive time-out. Monitor events feed the LinkWatch, which judges whether a lost connection is
 * given up, still undecided or in a pause. The shared helper then connects again from the kept
 * endpoint. read_monitor runs before each such judgement so that the watch sees every event.
 */
#include "app/zmq_bridge/req_link.hpp"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/zmq_bridge/diagnostics.hpp"
#include "app/zmq_bridge/frame_limits.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui::zmq_bridge {
namespace {

using Clock = LinkWatch::Clock;

int milliseconds_until(Clock::time_point until, Clock::time_point now) {
  // Rounding up turns 0.2 ms left into 1 ms, so zmq_poll does not return at once; a time already
  // past clamps to 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

zmq::Result<> ReqLink::connect(const std::string& endpoint) {
  if (auto connected = socket_.connect(endpoint); !connected) return connected;
  endpoint_ = endpoint;
  return {};
}

void ReqLink::read_monitor() {
  while (auto event = monitor_.recv(ZMQ_DONTWAIT)) {
    (void)monitor_.recv(ZMQ_DONTWAIT);  // the endpoint's address
    if (event->size() < 2) continue;
    // The event number is read as little-endian from the first two bytes, so bytes 0x01 0x00 give
    // 1.
    watch_.saw((*event)[0] | (static_cast<unsigned>((*event)[1]) << 8), Clock::now());
  }
}

void ReqLink::connect_again_if_given_up() {
  zmq_bridge::connect_again_if_given_up(watch_, socket_, endpoint_, "REQ", "REQ connect");
}

void ReqLink::look_after() {
  read_monitor();
  connect_again_if_given_up();
}

std::expected<Bytes, std::string> ReqLink::exchange(const proto::RequestData& request) {
  // A connection dropped since the last exchange is settled first: a refused late answer must
  // not leave the socket without a connection for every later request.
  read_monitor();
  if (auto left = watch_.undecided(Clock::now())) {
    zmq_pollitem_t item{monitor_.raw(), 0, ZMQ_POLLIN, 0};
    (void)zmq_poll(&item, 1, milliseconds_until(Clock::now() + *left, Clock::now()));
    read_monitor();
  }
  connect_again_if_given_up();
  // A pause that is still running makes the exchange fail without sending anything.
  if (auto pause = watch_.pause_left(Clock::now()); pause && *pause > Clock::duration::zero()) {
    return std::unexpected(std::string(kBrokenHandshakeText));
  }

  const proto::RequestFrame frame(request);
  if (auto sent = socket_.send(frame.bytes(), 0); !sent) {
    return std::unexpected(shell::format("send: {}", sent.error().text()));
  }
  return await_reply();
}

// Waits for the reply frame and, at the same time, for the monitor to tell that libzmq gave up
// the connection it was to come on: it never comes then.
std::expected<Bytes, std::string> ReqLink::await_reply() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(recv_timeout_ms_);
  while (true) {
    auto now = Clock::now();
    auto until = deadline;
    // Waking when the undecided window ends lets the given_up check below run without waiting out
    // the whole receive time-out.
    if (auto left = watch_.undecided(now)) until = std::min(until, now + *left);
    zmq_pollitem_t items[2] = {{socket_.raw(), 0, ZMQ_POLLIN, 0},
                               {monitor_.raw(), 0, ZMQ_POLLIN, 0}};
    // EINTR just loops again, with the time left computed afresh.
    if (zmq_poll(items, 2, milliseconds_until(until, now)) < 0 && zmq_errno() != EINTR) {
      return std::unexpected(shell::format("recv: {}", zmq::last_error().text()));
    }
    if (items[0].revents & ZMQ_POLLIN) {
      auto reply = socket_.recv(ZMQ_DONTWAIT);
      if (reply) return std::move(*reply);
      // EAGAIN after POLLIN is not an error; the loop polls again.
      if (reply.error().number != EAGAIN) {
        return std::unexpected(shell::format("recv: {}", reply.error().text()));
      }
    }
    read_monitor();
    if (watch_.given_up(Clock::now())) {
      connect_again_if_given_up();
      if (watch_.lost_in_handshake()) return std::unexpected(std::string(kBrokenHandshakeText));
      return std::unexpected(shell::format(kRefusedAnswerText, limits::kMaxFrameBytes));
    }
    // This check comes after the monitor, so a give-up seen at the deadline is reported as a
    // refusal rather than a time-out.
    if (Clock::now() >= deadline) {
      return std::unexpected(shell::format("recv: {}", zmq::Error{EAGAIN}.text()));
    }
  }
}

}  // namespace zorvane_ui::zmq_bridge
