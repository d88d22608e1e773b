// The codec against the reference Protocol Buffers library: both directions on random messages,
// and decoding of damaged frames, which must never crash and never accept what the reference
// library would read differently.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/proto/codec.hpp"
#include "reference_records.hpp"
#include "service.pb.h"

namespace {

namespace p = zorvane_ui::proto;
using Bytes = std::vector<std::uint8_t>;
using reference_records::ours;

// ---- random messages
// -------------------------------------------------------------------------------

class Gen {
 public:
  // Seeds a 64-bit Mersenne Twister, so every test that builds a Gen from a fixed seed sees the
  // same sequence of messages and changes on every run.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  bool coin() { return rng_() & 1; }
  // The result lies in 0 to n-1; n must not be zero, or the modulo divides by zero.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  std::string text() {
    static const char* pieces[] = {
        "a",        "Z",    "0",    " ",        "\"",           "\\",
        "\n",       "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "https://", "/"};
    std::string out;
    // Half the time fewer than 4 pieces (possibly none, giving an empty string), otherwise up to
    // 39, so control, quote, backslash and multibyte pieces land at arbitrary positions.
    for (auto n = below(coin() ? 4 : 40); n > 0; --n) out += pieces[below(std::size(pieces))];
    return out;
  }
  std::int64_t int64() {
    static const std::int64_t edges[] = {0, 1, -1, INT64_MIN, INT64_MAX, 1700000000000};
    // Half the time one of the listed edge values, otherwise a full 64-bit draw reinterpreted as
    // signed, which also covers negative numbers.
    return coin() ? edges[below(std::size(edges))] : static_cast<std::int64_t>(rng_());
  }
  std::uint32_t uint32() {
    // Half the time 0, 1 or 2, otherwise any 32-bit value.
    return coin() ? static_cast<std::uint32_t>(below(3)) : static_cast<std::uint32_t>(rng_());
  }

  // Each optional field is set only on a coin flip, so both presence and absence reach the
  // decoder.
  void fill(::UserMeta& m) {
    if (coin()) m.set_email(text());
    if (coin()) m.set_school(text());
    if (coin()) m.set_first_name(text());
    if (coin()) m.set_last_name(text());
  }
  void fill(::AuthInfo& m) {
    m.set_user_id(text());
    m.set_username(text());
    if (coin()) fill(*m.mutable_meta());
  }
  void fill(::SessionData& m) {
    // Half the time 0 to 3, otherwise any 32-bit value cast to the enum, so numbers outside the
    // named values also go through the codec.
    m.set_state(
        static_cast<::SessionStateCode>(static_cast<std::int32_t>(coin() ? below(4) : rng_())));
    m.set_id(text());
    m.set_name(text());
    // Draws 0 to 3 attachments for each message.
    for (auto n = below(4); n > 0; --n) {
      auto* a = m.add_attachments();
      a->set_name(text());
      a->set_size(uint32());
      a->set_url(text());
    }
    if (coin()) m.set_form_url(text());
    m.set_start_time(int64());
    m.set_end_time(int64());
    m.set_scheduled_start_time(int64());
    m.set_scheduled_end_time(int64());
  }
  void fill(::SessionUpdate& m) {
    if (coin()) fill(*m.mutable_data());
  }
  void fill(::IdentifyStateSync& m) {
    m.set_version(uint32());
    if (coin()) fill(*m.mutable_session());
    m.set_conn_status(coin());
    if (coin()) fill(*m.mutable_auth_info());
    m.set_api_endpoint(text());
    m.set_screen_cap_permission(coin());
  }
  ::ResponseData response() {
    ::ResponseData m;
    switch (below(3)) {
      case 0:
        // below(3) - 1 is computed in unsigned 64-bit arithmetic: a draw of 0 wraps to all ones,
        // which the int32 cast turns into -1, so this yields -1, 0 or 1.
        m.set_status(static_cast<std::int32_t>(coin() ? below(3) - 1 : rng_()));
        break;
      case 1:
        fill(*m.mutable_state_sync());
        break;
      default:
        // Leaves the oneof unset, so an empty payload is tested too.
        break;
    }
    return m;
  }
  ::PubData pub() {
    ::PubData m;
    // Cases 0 to 4 each set a different payload member; the default case leaves the payload unset.
    switch (below(6)) {
      case 0:
        fill(*m.mutable_session_update());
        break;
      case 1:
        m.set_conn_status(coin());
        break;
      case 2:
        m.set_auth_logged_out(coin());
        break;
      case 3:
        fill(*m.mutable_auth_info());
        break;
      case 4:
        m.set_screen_cap_permission(coin());
        break;
      default:
        break;
    }
    return m;
  }
  p::RequestData request() {
    // Cases 0 to 3 build one alternative each; the default returns a value-initialised request.
    switch (below(5)) {
      case 0:
        return {p::Identify{uint32(), text()}};
      case 1:
        return {p::Login{text(), text()}};
      case 2:
        return {p::UnusedFlag{coin()}};
      case 3:
        return {p::SignOut{coin()}};
      default:
        return {};
    }
  }

  // One random change: a flipped bit, a new byte, an inserted or removed byte, a copied run.
  void mutate(Bytes& frame) {
    // An empty frame gets one random byte, because every change below needs at least one index to
    // work on.
    if (frame.empty()) {
      frame.push_back(static_cast<std::uint8_t>(rng_()));
      return;
    }
    // A valid index, since the frame is not empty here.
    std::size_t at = below(frame.size());
    switch (below(5)) {
      case 0:
        frame[at] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        frame[at] = static_cast<std::uint8_t>(rng_());
        break;
      case 2:
        frame.insert(frame.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng_()));
        break;
      case 3:
        frame.erase(frame.begin() + static_cast<long>(at));
        break;
      default: {
        // len runs from 1 to size - at, so the copied range [at, at + len) always stays inside the
        // frame.
        std::size_t len = below(frame.size() - at) + 1;
        // The run is copied into its own vector first, because inserting a range taken from the
        // same vector would read through iterators that the insert invalidates.
        Bytes run(frame.begin() + static_cast<long>(at),
                  frame.begin() + static_cast<long>(at + len));
        // to may equal the size, which appends the run at the end.
        std::size_t to = below(frame.size() + 1);
        frame.insert(frame.begin() + static_cast<long>(to), run.begin(), run.end());
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// The reference library's serialised form of a message, used as the wire bytes fed to our decoder.
Bytes serialized(const google::protobuf::Message& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// Iterations per test; the damaged-frame test runs four times as many.
constexpr int kRounds = 400;

TEST(CodecOracle, DecodesWhatTheReferenceEncodes) {
  Gen gen(0x5eed0001);
  for (int i = 0; i < kRounds; ++i) {
    ::ResponseData reply = gen.response();
    // The expected value is the reference message converted to our records, so any field our
    // decoder reads differently shows up as a mismatch.
    auto decoded = p::decode_response(serialized(reply));
    ASSERT_TRUE(decoded.has_value()) << decoded.error() << "\n" << reply.DebugString();
    EXPECT_EQ(*decoded, ours(reply)) << reply.DebugString();

    ::PubData published = gen.pub();
    auto decoded_pub = p::decode_pub_data(serialized(published));
    ASSERT_TRUE(decoded_pub.has_value()) << decoded_pub.error() << "\n" << published.DebugString();
    EXPECT_EQ(*decoded_pub, ours(published)) << published.DebugString();
  }
}

TEST(CodecOracle, ReferenceReadsWhatWeEncodeByteForByte) {
  Gen gen(0x5eed0002);
  for (int i = 0; i < kRounds; ++i) {
    p::RequestData request = gen.request();
    // Our encoder's output must parse with the reference library, convert back to the same
    // request, and re-serialise to exactly the same bytes.
    Bytes frame = p::encode_request(request);
    ::RequestData parsed;
    ASSERT_TRUE(parsed.ParseFromArray(frame.data(), static_cast<int>(frame.size())));
    EXPECT_EQ(ours(parsed), request);
    EXPECT_EQ(serialized(parsed), frame);  // the same canonical bytes
  }
}

// Damaged frames: decoding must end with a value or an error text, never read outside the
// frame (the sanitized build runs this too), and any frame we accept the reference library
// must accept with the same content.
template <class Ref, class Decode>
void check_damaged(const Bytes& frame, Decode decode, int& accepted) {
  // An accepted frame counts once; a rejected one must carry the fixed error prefix.
  auto decoded = decode(frame);
  if (!decoded) {
    // rfind with position 0 matches only at the start, so this checks that the error begins with
    // the prefix.
    EXPECT_EQ(decoded.error().rfind("failed to decode Protobuf message: ", 0), 0u)
        << decoded.error();
    return;
  }
  ++accepted;
  Ref parsed;
  // Anything our decoder accepts the reference must also parse; a failed ASSERT returns from this
  // helper only, not from the calling test.
  ASSERT_TRUE(parsed.ParseFromArray(frame.data(), static_cast<int>(frame.size())))
      << testing::PrintToString(frame);
  EXPECT_EQ(*decoded, ours(parsed)) << testing::PrintToString(frame);
}

TEST(CodecOracle, DamagedFramesNeverCrashAndAgreeWhenAccepted) {
  // Scoped to this test, so reference logging comes back once it ends.
  google::protobuf::LogSilencer quiet;  // the reference library logs bad UTF-8
  Gen gen(0x5eed0003);
  int accepted = 0, total = 0;
  for (int i = 0; i < 4 * kRounds; ++i) {
    Bytes reply = serialized(gen.response());
    Bytes published = serialized(gen.pub());
    // Every truncation.
    for (std::size_t n = 0; n < reply.size(); ++n) {
      // n runs from 0 to size - 1, so the empty frame is checked but never the whole frame.
      check_damaged<::ResponseData>(Bytes(reply.begin(), reply.begin() + static_cast<long>(n)),
                                    p::decode_response, accepted);
      ++total;
    }
    for (std::size_t n = 0; n < published.size(); ++n) {
      check_damaged<::PubData>(Bytes(published.begin(), published.begin() + static_cast<long>(n)),
                               p::decode_pub_data, accepted);
      ++total;
    }
    // Stacked random changes.
    for (int round = 0; round < 20; ++round) {
      // One to four changes per round; mutate edits in place, so damage accumulates across the 20
      // rounds.
      for (auto changes = gen.below(4) + 1; changes > 0; --changes) {
        gen.mutate(reply);
        gen.mutate(published);
      }
      check_damaged<::ResponseData>(reply, p::decode_response, accepted);
      check_damaged<::PubData>(published, p::decode_pub_data, accepted);
      total += 2;
    }
  }
  // Both outcomes must have been exercised for the comparison to mean anything.
  EXPECT_GT(accepted, total / 100);
  // At least one frame must have been rejected.
  EXPECT_LT(accepted, total);
}

}  // namespace
