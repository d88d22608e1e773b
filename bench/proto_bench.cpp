// Our codec beside the reference Protocol Buffers library on the same frames (built by agent-sim's
// generated classes): the frames the back-end receives most, the requests it sends, and the state
// JSON of an identify answer beside the decode of that answer. The reference library is measured
// twice: with a fresh message and a fresh string a frame, and as a caller that reuses one message
// and writes into its own buffer.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "agent_sim.hpp"
#include "app/proto/codec.hpp"
#include "app/state/app_state.hpp"
#include "interleaved.hpp"
#include "service.pb.h"

namespace {

namespace p = zorvane_ui::proto;

// Serialised with the reference library and copied into the byte type our decoders take, so both
// sides parse the same bytes.
p::Bytes bytes_of(const google::protobuf::Message& message) {
  const std::string text = message.SerializeAsString();
  return p::Bytes(text.begin(), text.end());
}

// The full state a signed-in candidate's service answers to identify.
const p::Bytes& identify_answer() {
  // Built once on first use, so building the frame is never part of a timed loop.
  static const p::Bytes frame = [] {
    ::ResponseData reply;
    *reply.mutable_state_sync() = agent_sim::AgentSim::sample_state("https://api.example.test/v1");
    // Adds meta strings to the sample state, so the answer also carries these text fields.
    auto* meta = reply.mutable_state_sync()->mutable_auth_info()->mutable_meta();
    meta->set_email("candidate@example.test");
    meta->set_school("Northfield Secondary");
    return bytes_of(reply);
  }();
  return frame;
}

const p::Bytes& session_pub_data() {
  static const p::Bytes frame = [] {
    ::PubData pub;
    *pub.mutable_session_update() =
        agent_sim::AgentSim::sample_state("https://api.example.test/v1").session();
    // The sample state's session, with its state and start time set before serialising.
    pub.mutable_session_update()->mutable_data()->set_state(::SESSION_STATE_RUNNING);
    pub.mutable_session_update()->mutable_data()->set_start_time(1765950000000);
    return bytes_of(pub);
  }();
  return frame;
}

const p::Bytes& status_reply() {
  static const p::Bytes frame = [] {
    ::ResponseData reply;
    // This frame is the 2 bytes that the "decode: 2-byte status" pair names.
    reply.set_status(0);  // a oneof member is written even at its default: 0x08 0x00
    return bytes_of(reply);
  }();
  return frame;
}

// Sign-in tokens the size the HTTP login hands out.
const std::string kAccessToken(720, 'a');
// With tokens of 720 and 310 characters, the login request is dominated by the two strings.
const std::string kRefreshToken(310, 'r');

template <class Decode>
void decode_ours(benchmark::State& state, const p::Bytes& frame, Decode decode) {
  for (auto _ : state) {
    auto decoded = decode(frame);
    // A decode failure ends the run with an error instead of timing a failing path as a success.
    if (!decoded) return state.SkipWithError(decoded.error().c_str());
    benchmark::DoNotOptimize(decoded);
  }
}

template <class Message>
void decode_reference(benchmark::State& state, const p::Bytes& frame) {
  for (auto _ : state) {
    // A new message each iteration, so building and destroying it are counted along with the
    // parse.
    Message message;
    // ParseFromArray takes an int length, hence the cast.
    if (!message.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
      return state.SkipWithError("reference parse failed");
    }
    benchmark::DoNotOptimize(message);
  }
}

// A caller that keeps one message and parses every frame into it (parsing clears it first).
template <class Message>
void decode_reference_reused(benchmark::State& state, const p::Bytes& frame) {
  // Created once outside the loop, so later parses can reuse whatever it already holds.
  Message message;
  for (auto _ : state) {
    if (!message.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
      return state.SkipWithError("reference parse failed");
    }
    benchmark::DoNotOptimize(message);
  }
}

void BM_OursDecodeIdentifyAnswer(benchmark::State& state) {
  decode_ours(state, identify_answer(), p::decode_response);
}
void BM_RefDecodeIdentifyAnswer(benchmark::State& state) {
  decode_reference<::ResponseData>(state, identify_answer());
}
void BM_OursDecodeSessionPubData(benchmark::State& state) {
  decode_ours(state, session_pub_data(), p::decode_pub_data);
}
void BM_RefDecodeSessionPubData(benchmark::State& state) {
  decode_reference<::PubData>(state, session_pub_data());
}
void BM_RefReusedDecodeIdentifyAnswer(benchmark::State& state) {
  decode_reference_reused<::ResponseData>(state, identify_answer());
}
void BM_RefReusedDecodeSessionPubData(benchmark::State& state) {
  decode_reference_reused<::PubData>(state, session_pub_data());
}
void BM_RefReusedDecodeStatus(benchmark::State& state) {
  decode_reference_reused<::ResponseData>(state, status_reply());
}
void BM_OursDecodeStatus(benchmark::State& state) {
  decode_ours(state, status_reply(), p::decode_response);
}
void BM_RefDecodeStatus(benchmark::State& state) {
  decode_reference<::ResponseData>(state, status_reply());
}

// The frame as the bridge makes it before sending.
void encode_ours(benchmark::State& state, const p::RequestData& request) {
  for (auto _ : state) {
    // Constructing the RequestFrame is the encode; its bytes are only marked as used.
    const p::RequestFrame frame(request);
    benchmark::DoNotOptimize(frame.bytes().data());
  }
}
void encode_reference(benchmark::State& state, const ::RequestData& request) {
  for (auto _ : state) {
    // A new string each iteration, so its allocation is counted along with the serialisation.
    std::string frame = request.SerializeAsString();
    benchmark::DoNotOptimize(frame.data());
  }
}

// A caller that serialises into a buffer of its own, kept across frames.
void encode_reference_into_buffer(benchmark::State& state, const ::RequestData& request) {
  // 4096 bytes is well above the largest request here, the roughly 1 KB login; a request that did
  // not fit would end the run with an error.
  std::array<std::uint8_t, 4096> buffer;
  for (auto _ : state) {
    if (!request.SerializeToArray(buffer.data(), static_cast<int>(buffer.size()))) {
      return state.SkipWithError("reference serialise failed");
    }
    benchmark::DoNotOptimize(buffer.data());
    // Makes the writes into the buffer count as observable, so the serialisation is not optimised
    // away.
    benchmark::ClobberMemory();
  }
}

::RequestData identify_request() {
  ::RequestData request;
  // The same version and client name that BM_OursEncodeIdentify passes to p::Identify, so both
  // sides encode the same content.
  request.mutable_identify()->set_protocol_version(1);
  request.mutable_identify()->set_client_name("zorvane-ui");
  return request;
}
::RequestData login_request() {
  ::RequestData request;
  request.mutable_login()->set_access_token(kAccessToken);
  request.mutable_login()->set_refresh_token(kRefreshToken);
  return request;
}
::RequestData sign_out_request() {
  ::RequestData request;
  // Matches p::SignOut{true} in BM_OursEncodeSignOut.
  request.set_sign_out(true);
  return request;
}

void BM_OursEncodeIdentify(benchmark::State& state) {
  encode_ours(state, {p::Identify{1, "zorvane-ui"}});
}
void BM_RefEncodeIdentify(benchmark::State& state) {
  encode_reference(state, identify_request());
}
void BM_RefBufferEncodeIdentify(benchmark::State& state) {
  encode_reference_into_buffer(state, identify_request());
}
void BM_OursEncodeLogin(benchmark::State& state) {
  encode_ours(state, {p::Login{kAccessToken, kRefreshToken}});
}
void BM_RefEncodeLogin(benchmark::State& state) {
  encode_reference(state, login_request());
}
void BM_RefBufferEncodeLogin(benchmark::State& state) {
  encode_reference_into_buffer(state, login_request());
}
void BM_OursEncodeSignOut(benchmark::State& state) {
  encode_ours(state, {p::SignOut{true}});
}
void BM_RefEncodeSignOut(benchmark::State& state) {
  encode_reference(state, sign_out_request());
}
void BM_RefBufferEncodeSignOut(benchmark::State& state) {
  encode_reference_into_buffer(state, sign_out_request());
}

// The page's JSON of an identify answer, from the identify result; its yardstick is our decode of
// the same answer (the JSON may take no longer than that).
void BM_OursStateJson(benchmark::State& state) {
  // Decoding and converting happen once before the loop, so only the JSON serialisation is timed;
  // std::get throws if the decoded payload is not an identify state sync.
  const auto reply = p::decode_response(identify_answer());
  const auto result =
      zorvane_ui::state::identify_result_from(std::get<p::IdentifyStateSync>(reply->payload));
  for (auto _ : state) {
    auto json = zorvane_ui::state::serialize_identify_result(result);
    benchmark::DoNotOptimize(json.data());
  }
}

// The same with the conversion from the decoded record to the identify result first.
void BM_OursStateJsonWithConversion(benchmark::State& state) {
  const auto reply = p::decode_response(identify_answer());
  const auto& sync = std::get<p::IdentifyStateSync>(reply->payload);
  for (auto _ : state) {
    // Conversion and serialisation both run every iteration, unlike BM_OursStateJson.
    auto json =
        zorvane_ui::state::serialize_identify_result(zorvane_ui::state::identify_result_from(sync));
    benchmark::DoNotOptimize(json.data());
  }
}

// The error path: a frame damaged half way through.
void BM_OursDecodeDamagedAnswer(benchmark::State& state) {
  // A copy of the shared frame, so identify_answer stays whole for the other benchmarks.
  p::Bytes frame = identify_answer();
  // For a 400-byte frame the byte at index 200 is overwritten.
  frame[frame.size() / 2] = 0xFF;
  for (auto _ : state) {
    auto reply = p::decode_response(frame);
    // The result is not checked, because the failing decode itself is what is timed.
    benchmark::DoNotOptimize(reply);
  }
}
void BM_RefDecodeDamagedAnswer(benchmark::State& state) {
  p::Bytes frame = identify_answer();
  frame[frame.size() / 2] = 0xFF;
  // Silences the reference library's log output while the loop runs, so logging does not add to
  // the measured parse time.
  google::protobuf::LogSilencer quiet;
  for (auto _ : state) {
    ::ResponseData message;
    benchmark::DoNotOptimize(message.ParseFromArray(frame.data(), static_cast<int>(frame.size())));
  }
}

// Every benchmark in this file gets the same minimum run time of 0.2 s.
#define ZORVANE_PAIR_BENCH(name) BENCHMARK(name)->MinTime(0.2)
ZORVANE_PAIR_BENCH(BM_OursDecodeIdentifyAnswer);
ZORVANE_PAIR_BENCH(BM_RefDecodeIdentifyAnswer);
ZORVANE_PAIR_BENCH(BM_OursDecodeSessionPubData);
ZORVANE_PAIR_BENCH(BM_RefDecodeSessionPubData);
ZORVANE_PAIR_BENCH(BM_OursDecodeStatus);
ZORVANE_PAIR_BENCH(BM_RefDecodeStatus);
ZORVANE_PAIR_BENCH(BM_OursEncodeIdentify);
ZORVANE_PAIR_BENCH(BM_RefEncodeIdentify);
ZORVANE_PAIR_BENCH(BM_OursEncodeLogin);
ZORVANE_PAIR_BENCH(BM_RefEncodeLogin);
ZORVANE_PAIR_BENCH(BM_OursEncodeSignOut);
ZORVANE_PAIR_BENCH(BM_RefEncodeSignOut);
// These appear only as baselines in main's pairs.
ZORVANE_PAIR_BENCH(BM_RefReusedDecodeIdentifyAnswer);
ZORVANE_PAIR_BENCH(BM_RefReusedDecodeSessionPubData);
ZORVANE_PAIR_BENCH(BM_RefReusedDecodeStatus);
ZORVANE_PAIR_BENCH(BM_RefBufferEncodeIdentify);
ZORVANE_PAIR_BENCH(BM_RefBufferEncodeLogin);
ZORVANE_PAIR_BENCH(BM_RefBufferEncodeSignOut);
ZORVANE_PAIR_BENCH(BM_OursStateJson);
ZORVANE_PAIR_BENCH(BM_OursStateJsonWithConversion);
ZORVANE_PAIR_BENCH(BM_OursDecodeDamagedAnswer);
ZORVANE_PAIR_BENCH(BM_RefDecodeDamagedAnswer);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Printing the sizes also builds the three static frames before any benchmark runs.
  std::printf("frames: identify answer %zu bytes, session PubData %zu bytes, status %zu bytes\n",
              identify_answer().size(), session_pub_data().size(), status_reply().size());
  // A benchmark runs once for each pair that names it, and the reporter keeps every run:
  // BM_OursDecodeIdentifyAnswer is in four pairs, so its median is over 20 runs in 5 rounds. With
  // speed_up true the ratio is baseline over ours; the two state JSON pairs use ours over
  // baseline.
  bench::run_interleaved(
      {
          {"decode: full identify answer", "BM_OursDecodeIdentifyAnswer",
           "BM_RefDecodeIdentifyAnswer", ">= 2x faster", true},
          {"decode: session PubData", "BM_OursDecodeSessionPubData", "BM_RefDecodeSessionPubData",
           ">= 2x faster", true},
          {"decode: 2-byte status", "BM_OursDecodeStatus", "BM_RefDecodeStatus", ">= 2x faster",
           true},
          {"decode: damaged identify answer (error path)", "BM_OursDecodeDamagedAnswer",
           "BM_RefDecodeDamagedAnswer", "-", true},
          {"encode: identify request", "BM_OursEncodeIdentify", "BM_RefEncodeIdentify",
           ">= 2x faster", true},
          {"encode: login request", "BM_OursEncodeLogin", "BM_RefEncodeLogin", ">= 2x faster",
           true},
          {"encode: sign-out request", "BM_OursEncodeSignOut", "BM_RefEncodeSignOut",
           ">= 2x faster", true},
          // The same frames against a reference caller that reuses what it can.
          {"decode: full identify answer, reference reusing one message",
           "BM_OursDecodeIdentifyAnswer", "BM_RefReusedDecodeIdentifyAnswer", "-", true},
          {"decode: session PubData, reference reusing one message", "BM_OursDecodeSessionPubData",
           "BM_RefReusedDecodeSessionPubData", "-", true},
          {"decode: 2-byte status, reference reusing one message", "BM_OursDecodeStatus",
           "BM_RefReusedDecodeStatus", "-", true},
          {"encode: identify request, reference into the caller's buffer", "BM_OursEncodeIdentify",
           "BM_RefBufferEncodeIdentify", "-", true},
          {"encode: login request, reference into the caller's buffer", "BM_OursEncodeLogin",
           "BM_RefBufferEncodeLogin", "-", true},
          {"encode: sign-out request, reference into the caller's buffer", "BM_OursEncodeSignOut",
           "BM_RefBufferEncodeSignOut", "-", true},
          {"state JSON (identify result) vs its decode", "BM_OursStateJson",
           "BM_OursDecodeIdentifyAnswer", "<= 1.00x", false},
          {"record -> identify result -> JSON vs decode", "BM_OursStateJsonWithConversion",
           "BM_OursDecodeIdentifyAnswer", "-", false},
      },
      5);
  benchmark::Shutdown();
}
