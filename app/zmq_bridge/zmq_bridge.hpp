#pragma once
// The process's one client of the local agent service: the REQ socket for request/reply
// exchanges and the subscriber thread that keeps AppState in step with what the service
// publishes (subscriber.hpp).

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/proto/codec.hpp"
#include "app/proto/messages.hpp"
#include "app/zmq_bridge/req_link.hpp"
#include "app/zmq_bridge/zmq_socket.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/guarded.hpp"

namespace zorvane_ui::zmq_bridge {

using proto::Bytes;

// The REQ link behind its own mutex (the REQ mutex), shared with the subscriber and identify
// threads.
using ReqSocket = shell::Guarded<ReqLink>;

using RunningFlag = std::atomic<bool>;

// Where the bridge talks to, and its REQ time-outs. The program uses the defaults (the test
// program may redirect the two sockets); tests and tools point it at other loopback ports and
// shorten the time-outs so that time-out cases run quickly.
struct Endpoints {
  std::string req = "tcp://localhost:5134";
  std::string sub = "tcp://localhost:5135";
  std::string monitor = "inproc://sub-monitor";
  std::string req_monitor = "inproc://req-monitor";
  int req_recv_timeout_ms = 10000;
  int req_send_timeout_ms = 5000;
};

class ZmqBridge {
 public:
  // Makes the context and the REQ socket with its options; nothing is connected, no thread runs.
  // Errors: "REQ socket: {}", "REQ set_req_relaxed: {}", "REQ set_req_correlate: {}",
  // "REQ set_rcvtimeo: {}", "REQ set_sndtimeo: {}", "REQ set_immediate: {}",
  // "REQ set_maxmsgsize: {}", "REQ monitor: {}", "REQ monitor socket: {}",
  // "REQ monitor connect: {}" (and "context: {}" if libzmq cannot make a context at all).
  static std::expected<ZmqBridge, std::string> create(Endpoints endpoints = {});

  ZmqBridge(ZmqBridge&&) noexcept = default;
  ZmqBridge& operator=(ZmqBridge&&) = delete;
  ZmqBridge(const ZmqBridge&) = delete;
  ZmqBridge& operator=(const ZmqBridge&) = delete;
  // Teardown: clears `running`, joins the subscriber thread, releases context, REQ socket,
  // thread handle and flag in this order. Identify threads keep their own references.
  ~ZmqBridge();

  // Connects the REQ socket and starts the subscriber thread. Error: "REQ connect: {}".
  // Throws shell::FatalError when the REQ mutex is broken or the thread cannot be started
  // ("failed to spawn thread").
  std::expected<void, std::string> start(shell::AppHandle app);

  // One exchange under the REQ mutex: the encoded request as one frame, one reply frame back
  // (possibly empty). Errors: "send: {}", "recv: {}". Throws shell::FatalError when the REQ
  // mutex is broken.
  std::expected<Bytes, std::string> request(const proto::RequestData& request);

  bool is_running() const { return running && running->load(); }
  const Endpoints& endpoints() const { return endpoints_; }

 private:
  ZmqBridge() = default;

  zmq::Context context;
  std::shared_ptr<ReqSocket> req_socket;
  std::optional<std::thread> sub_thread;
  std::shared_ptr<RunningFlag> running;
  Endpoints endpoints_;
};

// The bridge mutex around the bridge, kept as managed state (argument key `bridge`) and shared
// by reference count with the setup hook: `std::shared_ptr<BridgeCell>`. The commands take it
// with try_lock() (a broken lock is "lock: {}" there); the setup hook with lock().
// Make one with std::make_shared<BridgeCell>(std::in_place, std::move(bridge)).
class BridgeCell : public shell::Guarded<ZmqBridge> {
 public:
  using shell::Guarded<ZmqBridge>::Guarded;
  static constexpr std::string_view type_name = "zorvane_ui::zmq_bridge::BridgeCell";
};

}  // namespace zorvane_ui::zmq_bridge
