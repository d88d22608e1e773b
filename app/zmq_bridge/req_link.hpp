#pragma once
// The bridge's REQ socket together with the reader of its connection monitor, which tells when
// libzmq refused an answer and dropped the connection for good.

#include <expected>
#include <optional>
#include <string>

#include "app/proto/codec.hpp"
#include "app/proto/messages.hpp"
#include "app/zmq_bridge/link_watch.hpp"
#include "app/zmq_bridge/zmq_socket.hpp"

namespace zorvane_ui::zmq_bridge {

using proto::Bytes;

// The REQ socket with the reader of its connection monitor, behind the REQ mutex: everything
// here runs under it.
class ReqLink {
 public:
  ReqLink() = default;
  ReqLink(zmq::Socket socket, zmq::Socket monitor, int recv_timeout_ms)
      : socket_(std::move(socket)),
        monitor_(std::move(monitor)),
        recv_timeout_ms_(recv_timeout_ms) {}

  // zmq_connect; the endpoint is kept for connecting again.
  zmq::Result<> connect(const std::string& endpoint);

  // One exchange: the encoded request out as one frame, one reply frame back, possibly empty
  // ("send: {}", "recv: {}"). A reply that libzmq refused fails the exchange as soon as that is
  // known (kRefusedAnswerText, or kBrokenHandshakeText when the peer is not the service), and the
  // socket connects again. While it waits before connecting again to a peer that is not the
  // service, an exchange fails at once with kBrokenHandshakeText.
  std::expected<Bytes, std::string> exchange(const proto::RequestData& request);

  // Reads the monitor events waiting, so that they never pile up between exchanges (a full
  // monitor queue stalls libzmq's I/O thread), and connects again when libzmq gave up.
  void look_after();
  // When look_after has something to do next (a lost connection to judge, a pause to end).
  std::optional<LinkWatch::Clock::duration> next_look() const {
    return watch_.next_look(LinkWatch::Clock::now());
  }

 private:
  void read_monitor();
  void connect_again_if_given_up();
  std::expected<Bytes, std::string> await_reply();

  zmq::Socket socket_;
  zmq::Socket monitor_;
  int recv_timeout_ms_ = 10000;
  std::string endpoint_;
  LinkWatch watch_;
};

// The failure of an exchange whose answer libzmq refused.
inline constexpr const char* kRefusedAnswerText =
    "recv: the answer was refused: over {} bytes or malformed";
// The failure of an exchange whose connection broke off in its handshake.
inline constexpr const char* kBrokenHandshakeText =
    "recv: the peer broke off the ZMTP handshake: it is not the service";

}  // namespace zorvane_ui::zmq_bridge
