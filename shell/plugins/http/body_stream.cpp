/*
 * Implements BodyStream. The transfer calls push to append bytes, and a reader that is already
 * waiting is handed the next chunk at once. read answers straight away from the queue, the end or
 * the failure; when there is nothing yet, it keeps the reply in pending_ until push or end settles
 * it. One mutex guards the queue, counters, state and pending reply, and replies, resume_, stop_
 * and on_close_ are called only after it is released. push refuses data once buffered_ reaches
 * limit_ and sets paused_; take_locked clears paused_ and reports a resume once reading brings
 * buffered_ back below the limit.
 */
#include "shell/plugins/http/body_stream.hpp"

#include <sodium.h>

#include <cstddef>
#include <utility>

namespace shell::plugins::http {

namespace {

// The largest chunk one fetch_read_body answers (before base64).
constexpr std::size_t kMaxChunk = 1 << 20;

// The encoded length counts a terminating NUL, which is cut off after encoding; empty input gives
// empty text.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

bool BodyStream::push(std::string_view data) {
  if (data.empty()) return true;
  std::optional<IpcReply> reader;
  std::string chunk;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return true;  // nobody reads these any more
    // The limit is checked against what is already queued, so one push can take the queue past it.
    // With a 1 MiB limit and 900 KiB queued, a 500 KiB push is taken, and the next push is
    // refused.
    if (buffered_ >= limit_) {
      paused_ = true;
      return false;
    }
    chunks_.emplace_back(data);
    buffered_ += data.size();
    // A waiting reader is answered with the new chunk outside the lock.
    if (!pending_) return true;
    reader = std::exchange(pending_, std::nullopt);
    chunk = take_locked(resume);
  }
  reader->resolve(base64(chunk));
  return true;
}

void BodyStream::read(IpcReply reply) {
  // what records the outcome under the lock, so the reply can be answered after the lock is
  // dropped.
  enum { Chunk, End, Error, Wait } what = Wait;
  std::string chunk, error;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    // Only one read may wait at a time; a second one is rejected while the first is pending.
    if (pending_) {
      reply.reject("a read of this body is already waiting");
      return;
    }
    // Queued bytes go out before the end or the failure is reported, so a finished body is read to
    // its last chunk first.
    if (!chunks_.empty()) {
      chunk = take_locked(resume);
      what = Chunk;
    } else if (state_ == State::Done) {
      what = End;
    } else if (state_ == State::Failed) {
      error = error_;
      what = Error;
    } else {
      pending_ = std::move(reply);
    }
  }
  if (resume && resume_) resume_();
  switch (what) {
    case Chunk:
      reply.resolve(base64(chunk));
      break;
    // The id goes before the answer, so that a command sent after it finds the id gone.
    case End:
      close();
      reply.resolve(nullptr);
      break;
    case Error:
      close();
      reply.reject(error);
      break;
    case Wait:
      break;
  }
}

// The shared cancel flag is set first. end then marks the body failed with kCancelled and answers
// a waiting reader, and stop_ runs last. end does nothing if the body had already ended.
void BodyStream::cancel() {
  cancel_->store(true);
  end(std::string(kCancelled));
  if (stop_) stop_();
}

void BodyStream::end(std::optional<std::string> error) {
  std::optional<IpcReply> reader;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return;
    state_ = error ? State::Failed : State::Done;
    if (error) error_ = *error;
    if (error) {
      chunks_.clear();  // a failed body is not handed out in part after the failure
      buffered_ = 0;
    }
    reader = std::exchange(pending_, std::nullopt);
  }
  // With no reader waiting, the end stays in state_; the next read reports it and runs on_close_.
  if (!reader) return;
  close();
  if (error) {
    reader->reject(*error);
  } else {
    reader->resolve(nullptr);
  }
}

// on_close_ is moved out under the lock, so it runs at most once however often close is called.
void BodyStream::close() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    fn = std::exchange(on_close_, nullptr);
  }
  if (fn) fn();
}

// Queued chunks are joined into at most kMaxChunk bytes, splitting the front chunk when needed.
// With 700 KiB and 600 KiB queued, the answer is 700 KiB plus the first 324 KiB of the second
// chunk, and 276 KiB stays queued.
std::string BodyStream::take_locked(bool& resume) {
  std::string out;
  while (!chunks_.empty() && out.size() < kMaxChunk) {
    std::string& front = chunks_.front();
    const std::size_t room = kMaxChunk - out.size();
    if (front.size() <= room) {
      out += front;
      chunks_.pop_front();
    } else {
      out.append(front, 0, room);
      front.erase(0, room);
    }
  }
  buffered_ -= out.size();
  if (paused_ && buffered_ < limit_) {
    paused_ = false;
    resume = true;
  }
  return out;
}

}  // namespace shell::plugins::http
