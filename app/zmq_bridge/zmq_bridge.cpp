#include "app/zmq_bridge/zmq_bridge.hpp"

#include <zmq.h>

#include <system_error>
#include <utility>

#include "app/zmq_bridge/frame_limits.hpp"
#include "app/zmq_bridge/subscriber.hpp"
#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui::zmq_bridge {

std::expected<ZmqBridge, std::string> ZmqBridge::create(Endpoints endpoints) {
  auto context = zmq::Context::create();
  if (!context) return std::unexpected(shell::format("context: {}", context.error().text()));
  auto socket = zmq::Socket::create(*context, ZMQ_REQ);
  if (!socket) return std::unexpected(shell::format("REQ socket: {}", socket.error().text()));

  const int recv_timeout = endpoints.req_recv_timeout_ms;
  const int send_timeout = endpoints.req_send_timeout_ms;
  struct Option {
    int option;
    int value;
    const char* text;
  };
  const Option options[] = {
      {ZMQ_REQ_RELAXED, 1, "REQ set_req_relaxed: {}"},
      {ZMQ_REQ_CORRELATE, 1, "REQ set_req_correlate: {}"},
      {ZMQ_RCVTIMEO, recv_timeout, "REQ set_rcvtimeo: {}"},
      {ZMQ_SNDTIMEO, send_timeout, "REQ set_sndtimeo: {}"},
      // Requests are queued only to a completed connection. Otherwise a request sent while the
      // service is away waits in libzmq and reaches the service once it is back, long after the
      // command failed: a failed command must change nothing.
      {ZMQ_IMMEDIATE, 1, "REQ set_immediate: {}"},
  };
  for (const auto& option : options) {
    // On failure the socket closes and the context goes with it as the locals unwind.
    if (auto set = socket->set_int(option.option, option.value); !set) {
      return std::unexpected(shell::format(option.text, set.error().text()));
    }
  }
  // A longer answer is refused before libzmq holds any of it (frame_limits.hpp).
  if (auto set = socket->set_int64(ZMQ_MAXMSGSIZE, limits::kMaxFrameBytes); !set) {
    return std::unexpected(shell::format("REQ set_maxmsgsize: {}", set.error().text()));
  }
  // Watched from before the first connect, so that a connection libzmq gives up is always seen.
  // Only these events: the monitor is read at exchanges and by the subscriber thread, and a full
  // monitor queue would stall libzmq's I/O thread.
  // The handshake's success tells a refused answer from a peer that is not the service.
  constexpr int kReqEvents = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED |
                             ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
  if (auto r = socket->monitor(endpoints.req_monitor, kReqEvents); !r) {
    return std::unexpected(shell::format("REQ monitor: {}", r.error().text()));
  }
  auto monitor = zmq::Socket::create(*context, ZMQ_PAIR);
  if (!monitor) {
    return std::unexpected(shell::format("REQ monitor socket: {}", monitor.error().text()));
  }
  if (auto r = monitor->connect(endpoints.req_monitor); !r) {
    return std::unexpected(shell::format("REQ monitor connect: {}", r.error().text()));
  }

  ZmqBridge bridge;
  bridge.context = std::move(*context);
  bridge.req_socket = std::make_shared<ReqSocket>(std::in_place, std::move(*socket),
                                                  std::move(*monitor), recv_timeout);
  bridge.running = std::make_shared<RunningFlag>(false);
  bridge.endpoints_ = std::move(endpoints);
  return bridge;
}

std::expected<void, std::string> ZmqBridge::start(shell::AppHandle app) {
  {
    auto link = req_socket->lock();
    if (auto connected = link->connect(endpoints_.req); !connected) {
      return std::unexpected(shell::format("REQ connect: {}", connected.error().text()));
    }
  }
  running->exchange(true);

  SubscriberInputs inputs{std::move(app), context, running, req_socket, endpoints_};
  std::thread thread;
  try {
    thread = std::thread(
        [inputs = std::move(inputs)]() mutable { run_subscriber_thread(std::move(inputs)); });
  } catch (const std::system_error&) {
    throw shell::FatalError("failed to spawn thread");
  }
  // A second start lets the earlier thread run on unjoined; it ends once `running` is false.
  if (sub_thread && sub_thread->joinable()) sub_thread->detach();
  sub_thread = std::move(thread);
  return {};
}

std::expected<Bytes, std::string> ZmqBridge::request(const proto::RequestData& request) {
  auto link = req_socket->lock();
  return link->exchange(request);
}

ZmqBridge::~ZmqBridge() {
  if (running) running->exchange(false);
  if (sub_thread) {
    std::thread thread = std::move(*sub_thread);
    sub_thread.reset();
    if (thread.joinable()) thread.join();
  }
  context.reset();
  req_socket.reset();
  sub_thread.reset();
  running.reset();
}

}  // namespace zorvane_ui::zmq_bridge
