#pragma once
// A thin owning layer over the libzmq C API. The context is shared by reference count and every
// socket holds one reference to it, so a context outlives all of its sockets. Errors are the
// libzmq error number; their text is zmq_strerror of it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zorvane_ui::zmq_bridge::zmq {

using Bytes = std::vector<std::uint8_t>;

struct Error {
  int number = 0;
  std::string text() const;  // zmq_strerror(number)
};

// The current zmq_errno() as an error value.
Error last_error();

template <class T = void>
using Result = std::expected<T, Error>;

class Context {
 public:
  // Empty: holds no context.
  Context() = default;
  // zmq_ctx_new.
  static Result<Context> create();

  void* raw() const { return handle_.get(); }
  explicit operator bool() const { return handle_ != nullptr; }
  long use_count() const { return handle_.use_count(); }
  // Drops this reference; the last one terminates the context (zmq_ctx_term, again on EINTR).
  void reset() { handle_.reset(); }

 private:
  explicit Context(std::shared_ptr<void> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<void> handle_;
};

// One received frame, held where libzmq put it (zmq_msg_t): a frame at the size bound is not
// copied again on its way to the decoder.
class Message {
 public:
  Message();
  ~Message();
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return bytes().size(); }

 private:
  friend class Socket;
  // zmq_msg_t's storage, which libzmq asks to be moved only through its own calls.
  alignas(8) unsigned char storage_[64];
};

class Socket {
 public:
  // Empty: holds no socket.
  Socket() = default;
  static Result<Socket> create(const Context& context, int type);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Closes the socket (linger 0 first, so a close never waits for undelivered messages), then
  // releases the context reference. A failing close is a fatal error of the calling thread:
  // reset() throws shell::FatalError; the destructor, which cannot throw, ends the process on the
  // main thread and reports the error on any other.
  ~Socket();

  void* raw() const { return socket_; }
  explicit operator bool() const { return socket_ != nullptr; }
  void reset();

  Result<> set_int(int option, int value);
  Result<> set_int64(int option, std::int64_t value);
  Result<> set_bytes(int option, std::span<const std::uint8_t> value);
  Result<std::string> get_string(int option) const;
  Result<> connect(const std::string& endpoint);
  Result<> disconnect(const std::string& endpoint);
  Result<> bind(const std::string& endpoint);
  Result<> unbind(const std::string& endpoint);
  Result<> monitor(const std::string& endpoint, int events);

  // One frame: the bytes are copied into a new message and sent with zmq_msg_send.
  Result<> send(std::span<const std::uint8_t> frame, int flags = 0);
  // One frame received with zmq_msg_recv, copied into a byte vector.
  Result<Bytes> recv(int flags = 0);
  // The same, without the copy.
  Result<Message> recv_message(int flags = 0);
  // Whether the frame just received has more frames after it.
  bool more() const;

 private:
  std::expected<void, std::string> close_now();
  void close_quietly() noexcept;

  void* socket_ = nullptr;
  Context context_;
};

}  // namespace zorvane_ui::zmq_bridge::zmq
