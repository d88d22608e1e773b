// Codec and JSON costs on the frames the back-end meets most: a full state answer, a login
// request, a published session update.

#include <benchmark/benchmark.h>

#include "app/proto/codec.hpp"
#include "app/state/app_state.hpp"

namespace {

namespace p = zorvane_ui::proto;

// A typical state answer: a running session with a few documents and a signed-in user.
p::Bytes state_answer_frame() {
  auto put_varint = [](p::Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto field = [&](p::Bytes& out, std::uint32_t tag, const p::Bytes& body) {
    put_varint(out, (tag << 3) | 2);
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  };
  auto text = [&](p::Bytes& out, std::uint32_t tag, std::string_view s) {
    field(out, tag, p::Bytes(s.begin(), s.end()));
  };
  auto number = [&](p::Bytes& out, std::uint32_t tag, std::uint64_t v) {
    put_varint(out, tag << 3);
    put_varint(out, v);
  };

  p::Bytes data;
  number(data, 1, 1);
  text(data, 2, "5f0c2d4e-8a1b-4c3d-9e7f-112233445566");
  text(data, 3, "Mathematics, final examination (paper 2)");
  for (int i = 0; i < 4; ++i) {
    p::Bytes a;
    text(a, 1, "Exam paper section " + std::to_string(i) + ".pdf");
    number(a, 2, 250000 + i);
    text(a, 3, "https://files.example.test/sessions/5f0c2d4e/attachments/" + std::to_string(i));
    field(data, 4, a);
  }
  text(data, 5, "https://forms.example.test/submit/5f0c2d4e");
  number(data, 6, 1765950000000);
  number(data, 8, 1765949400000);
  number(data, 9, 1765960200000);
  p::Bytes update;
  field(update, 1, data);
  p::Bytes meta;
  text(meta, 1, "candidate@example.test");
  text(meta, 2, "Northfield Secondary");
  text(meta, 3, "Ana");
  text(meta, 4, "Kovač");
  p::Bytes auth;
  text(auth, 1, "u-102938");
  text(auth, 2, "ana.kovac");
  field(auth, 3, meta);
  p::Bytes sync;
  number(sync, 1, 66048);
  field(sync, 2, update);
  number(sync, 3, 1);
  field(sync, 4, auth);
  text(sync, 5, "https://api.example.test/v1");
  p::Bytes frame;
  field(frame, 2, sync);
  return frame;
}

void BM_DecodeStateAnswer(benchmark::State& state) {
  const p::Bytes frame = state_answer_frame();
  for (auto _ : state) {
    auto reply = p::decode_response(frame);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeStateAnswer);

void BM_DecodeDamagedStateAnswer(benchmark::State& state) {
  p::Bytes frame = state_answer_frame();
  frame[frame.size() / 2] = 0xFF;  // fails part way through: the error path's cost
  for (auto _ : state) {
    auto reply = p::decode_response(frame);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DecodeDamagedStateAnswer);

void BM_EncodeLogin(benchmark::State& state) {
  const p::RequestData login{p::Login{std::string(700, 'a'), std::string(300, 'r')}};
  for (auto _ : state) {
    auto frame = p::encode_request(login);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeLogin);

void BM_EncodeIdentify(benchmark::State& state) {
  const p::RequestData identify{p::Identify{1, "zorvane-ui"}};
  for (auto _ : state) {
    auto frame = p::encode_request(identify);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeIdentify);

void BM_StateSyncToJson(benchmark::State& state) {
  const auto reply = p::decode_response(state_answer_frame());
  const auto& sync = std::get<p::IdentifyStateSync>(reply->payload);
  for (auto _ : state) {
    auto json =
        zorvane_ui::state::serialize_identify_result(zorvane_ui::state::identify_result_from(sync));
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_StateSyncToJson);

}  // namespace
