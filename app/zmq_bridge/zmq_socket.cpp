/*
 * Wraps libzmq contexts, sockets and messages in owning C++ types, and reports failures through
 * std::expected holding the libzmq error number. A Context is a shared_ptr whose deleter
 * terminates the libzmq context. Every Socket made by Socket::create keeps a copy of that Context,
 * so the context is terminated only once its last socket has been closed and has dropped the copy.
 * Every close goes through close_now: reset turns its failure into an exception, while the
 * destructor and move assignment report it without throwing. Frames are sent by copying them into
 * a fresh zmq_msg_t, and received either as a copied byte vector or as a Message that keeps the
 * zmq_msg_t in its own aligned storage.
 */
#include "app/zmq_bridge/zmq_socket.hpp"

#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui::zmq_bridge::zmq {

std::string Error::text() const {
  return zmq_strerror(number);
}

Error last_error() {
  return Error{zmq_errno()};
}

namespace {
// Retries only while termination is interrupted by a signal; any other failure ends the loop
// without an error being reported.
void terminate_context(void* context) {
  while (zmq_ctx_term(context) != 0 && zmq_errno() == EINTR) {
  }
}
}  // namespace

Result<Context> Context::create() {
  void* raw = zmq_ctx_new();
  if (!raw) return std::unexpected(last_error());
  // The deleter runs when the last Context copy holding this handle is reset or destroyed,
  // whichever copy that is.
  return Context(std::shared_ptr<void>(raw, terminate_context));
}

Result<Socket> Socket::create(const Context& context, int type) {
  void* raw = zmq_socket(context.raw(), type);
  if (!raw) return std::unexpected(last_error());
  Socket socket;
  socket.socket_ = raw;
  // This copy of the context is what keeps the context alive while the socket is open.
  socket.context_ = context;
  return socket;
}

Socket::Socket(Socket&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), context_(std::move(other.context_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Closes this socket and drops its context reference before taking the other's; the self check
    // keeps a self-move from closing the socket it is about to keep.
    close_quietly();
    socket_ = std::exchange(other.socket_, nullptr);
    context_ = std::move(other.context_);
  }
  return *this;
}

Socket::~Socket() {
  close_quietly();
}

std::expected<void, std::string> Socket::close_now() {
  if (socket_) {
    // The handle is cleared before closing, so a failed close is never retried by a later reset or
    // destructor.
    void* raw = std::exchange(socket_, nullptr);
    int linger = 0;
    // With linger 0, neither zmq_close nor the later zmq_ctx_term waits for queued outgoing
    // messages.
    zmq_setsockopt(raw, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_close(raw) != 0) {
      // The context would wait for a socket that is not closed: this reference stays behind.
      static auto* kept = new std::vector<Context>;
      // The vector is never freed, so the moved reference count never reaches zero and
      // terminate_context is never called for this context.
      kept->push_back(std::move(context_));
      return std::unexpected(shell::format("zmq_close: {}", last_error().text()));
    }
  }
  // Runs on success and on an empty socket alike; if this was the last reference, the context is
  // terminated here.
  context_.reset();
  return {};
}

void Socket::reset() {
  // The exception text is "zmq_close: " followed by zmq_strerror of the error.
  if (auto closed = close_now(); !closed) throw shell::FatalError(closed.error());
}

void Socket::close_quietly() noexcept {
  auto closed = close_now();
  if (closed) return;
  // No exception may leave a destructor: on the main thread the process ends here; another
  // thread has its fatal error reported and goes on releasing what it holds, to its end.
  if (gettid() == getpid()) shell::fatal_on_main_thread(closed.error());
  shell::report_fatal_error(closed.error());
}

Result<> Socket::set_int(int option, int value) {
  if (zmq_setsockopt(socket_, option, &value, sizeof value) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// libzmq checks the option length, so options of 64-bit type must come through here and not
// through set_int.
Result<> Socket::set_int64(int option, std::int64_t value) {
  if (zmq_setsockopt(socket_, option, &value, sizeof value) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

Result<> Socket::set_bytes(int option, std::span<const std::uint8_t> value) {
  if (zmq_setsockopt(socket_, option, value.data(), value.size()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

Result<std::string> Socket::get_string(int option) const {
  char buffer[1024];
  std::size_t size = sizeof buffer;
  // size goes in as the buffer size and comes back as the length libzmq wrote.
  if (zmq_getsockopt(socket_, option, buffer, &size) != 0) return std::unexpected(last_error());
  // For a string option whose value has 20 characters and a terminating NUL, size is 21; the loop
  // below drops the NUL, leaving 20.
  std::string value(buffer, size);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

Result<> Socket::connect(const std::string& endpoint) {
  if (zmq_connect(socket_, endpoint.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<> Socket::disconnect(const std::string& endpoint) {
  if (zmq_disconnect(socket_, endpoint.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<> Socket::bind(const std::string& endpoint) {
  if (zmq_bind(socket_, endpoint.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<> Socket::unbind(const std::string& endpoint) {
  if (zmq_unbind(socket_, endpoint.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<> Socket::monitor(const std::string& endpoint, int events) {
  if (zmq_socket_monitor(socket_, endpoint.c_str(), events) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

Result<> Socket::send(std::span<const std::uint8_t> frame, int flags) {
  zmq_msg_t message;
  if (zmq_msg_init_size(&message, frame.size()) != 0) return std::unexpected(last_error());
  // The copy is skipped for an empty frame, whose data pointer may be null, which memcpy must not
  // be given even with size 0.
  if (!frame.empty()) std::memcpy(zmq_msg_data(&message), frame.data(), frame.size());
  // On success zmq_msg_send takes the message over, so only the failure path closes it.
  if (zmq_msg_send(&message, socket_, flags) < 0) {
    Error error = last_error();
    zmq_msg_close(&message);
    return std::unexpected(error);
  }
  return {};
}

Result<Bytes> Socket::recv(int flags) {
  zmq_msg_t message;
  zmq_msg_init(&message);
  if (zmq_msg_recv(&message, socket_, flags) < 0) {
    Error error = last_error();
    zmq_msg_close(&message);
    return std::unexpected(error);
  }
  const auto* data = static_cast<const std::uint8_t*>(zmq_msg_data(&message));
  // The bytes are copied out before zmq_msg_close releases libzmq's buffer.
  Bytes bytes(data, data + zmq_msg_size(&message));
  zmq_msg_close(&message);
  return bytes;
}

namespace {

// Views a Message's raw byte storage as the zmq_msg_t that lives in it.
zmq_msg_t* msg(unsigned char* storage) {
  return reinterpret_cast<zmq_msg_t*>(storage);
}

}  // namespace

// Matches the 64-byte, 8-aligned storage_ array declared in Message, so a zmq_msg_t always fits in
// it.
static_assert(sizeof(zmq_msg_t) <= 64 && alignof(zmq_msg_t) <= 8);

Message::Message() {
  // Starts every Message as an initialised empty message, so the destructor's zmq_msg_close is
  // valid even if nothing was received.
  zmq_msg_init(msg(storage_));
}

Message::~Message() {
  zmq_msg_close(msg(storage_));
}

Message::Message(Message&& other) noexcept {
  // The destination must be initialised before zmq_msg_move; the source is left as an empty
  // message that its own destructor can close.
  zmq_msg_init(msg(storage_));
  zmq_msg_move(msg(storage_), msg(other.storage_));
}

Message& Message::operator=(Message&& other) noexcept {
  // zmq_msg_move releases whatever this message held before taking the other's content.
  if (this != &other) zmq_msg_move(msg(storage_), msg(other.storage_));
  return *this;
}

std::span<const std::uint8_t> Message::bytes() const {
  // zmq_msg_data and zmq_msg_size take a non-const pointer, hence the cast; the span is valid only
  // while this Message lives and is not moved from.
  auto* self = msg(const_cast<unsigned char*>(storage_));
  return {static_cast<const std::uint8_t*>(zmq_msg_data(self)), zmq_msg_size(self)};
}

Result<Message> Socket::recv_message(int flags) {
  Message message;
  // On failure the still initialised message is closed by Message's destructor when it leaves
  // scope.
  if (zmq_msg_recv(msg(message.storage_), socket_, flags) < 0) return std::unexpected(last_error());
  return message;
}

bool Socket::more() const {
  int more = 0;
  std::size_t size = sizeof more;
  // Returns false both when the option cannot be read and when no further frame follows.
  return zmq_getsockopt(socket_, ZMQ_RCVMORE, &more, &size) == 0 && more != 0;
}

}  // namespace zorvane_ui::zmq_bridge::zmq
