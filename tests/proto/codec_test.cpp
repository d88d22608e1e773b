// Byte-level behaviour of the protocol codec: the frames we send and every decoder rule.

#include <gtest/gtest.h>

#include <string>

#include "app/proto/codec.hpp"
#include "frames.hpp"

namespace {

using namespace frames;
namespace p = zorvane_ui::proto;

// Checks the protocol codec byte for byte: requests built by encode_request and RequestFrame must
// match hand-assembled frames and allocate exactly their size, and frames assembled with the
// frames helpers must decode through decode_response and decode_pub_data into the expected values
// or the expected error. The helpers response, pub and member turn a failed decode or a wrong
// oneof member into a test failure, yet still return a default so the remaining checks in a test
// keep running. Every decode error text starts with kPrefix, then names the failing fields from
// innermost to outermost, then gives the reason.
const std::string kPrefix = "failed to decode Protobuf message: ";

// ---- encoding ---------------------------------------------------------------------------------

TEST(EncodeRequest, FramesTheBackEndSends) {
  Bytes identify = encode_request(p::RequestData{p::Identify{1, "zorvane-ui"}});
  // Outer key 0x0A is field 1, length-delimited, with length 0x0E = 14: the inner 0x08 0x01 (field
  // 1, varint 1) takes 2 bytes, then key 0x12 and length 0x0A take 2 more, then the 10 name bytes,
  // so 2 + 2 + 10 = 14 and the whole frame is 2 + 14 = 16.
  EXPECT_EQ(identify, cat({Bytes{0x0A, 0x0E, 0x08, 0x01, 0x12, 0x0A}, raw("zorvane-ui")}));
  EXPECT_EQ(identify.size(), 16u);
  EXPECT_EQ(identify.capacity(), 16u);  // one allocation of the exact size

  // SignOut is field 4 as a varint, giving key 0x20 followed by the value 1.
  EXPECT_EQ(encode_request(p::RequestData{p::SignOut{true}}), (Bytes{0x20, 0x01}));
}

// A set oneof member is always written, even when every value in it is at its default, so an empty
// Identify still produces key 0x0A and length 0. Only an empty RequestData encodes to nothing.
TEST(EncodeRequest, OneofMembersAreWrittenEvenAtTheirDefaults) {
  struct Case {
    const char* name;
    p::RequestData request;
    Bytes expected;
  };
  // 200 is above 127, so its length varint takes two bytes. The outer login length 3 + 200 + 3 =
  // 206 counts one key byte, two length bytes and 200 token bytes, plus 0x12 0x01 'r'. 206 is also
  // above 127, so it takes two bytes as well.
  const std::string long_token(200, 'x');  // length needs a two-byte varint
  const Case cases[] = {
      {"no member", p::RequestData{}, {}},
      {"identify at defaults", p::RequestData{p::Identify{}}, {0x0A, 0x00}},
      {"identify without name", p::RequestData{p::Identify{1, ""}}, {0x0A, 0x02, 0x08, 0x01}},
      {"unused flag false", p::RequestData{p::UnusedFlag{false}}, {0x18, 0x00}},
      {"unused flag true", p::RequestData{p::UnusedFlag{true}}, {0x18, 0x01}},
      {"sign-out false", p::RequestData{p::SignOut{false}}, {0x20, 0x00}},
      {"login at defaults", p::RequestData{p::Login{}}, {0x12, 0x00}},
      {"login", p::RequestData{p::Login{"ab", "cde"}},
       cat({Bytes{0x12, 0x09, 0x0A, 0x02}, raw("ab"), Bytes{0x12, 0x03}, raw("cde")})},
      {"login without access token", p::RequestData{p::Login{"", "r"}},
       cat({Bytes{0x12, 0x03, 0x12, 0x01}, raw("r")})},
      {"login without refresh token", p::RequestData{p::Login{"a", ""}},
       cat({Bytes{0x12, 0x03, 0x0A, 0x01}, raw("a")})},
      {"login with long tokens", p::RequestData{p::Login{long_token, "r"}},
       cat({Bytes{0x12}, varint(3 + 200 + 3), Bytes{0x0A}, varint(200), raw(long_token),
            Bytes{0x12, 0x01}, raw("r")})},
  };
  for (const auto& c : cases) {
    Bytes out = encode_request(c.request);
    EXPECT_EQ(out, c.expected) << c.name;
    // Capacity equal to size shows that each encoding is written into a buffer sized exactly once,
    // for short and long frames alike.
    EXPECT_EQ(out.capacity(), out.size()) << c.name;
    // The bridge's form: short frames held inline, the long login on the heap.
    const p::RequestFrame frame(c.request);
    // Whichever way RequestFrame stores its bytes, what it exposes must equal the encode_request
    // result.
    EXPECT_EQ(Bytes(frame.bytes().begin(), frame.bytes().end()), c.expected) << c.name;
  }
}

// ---- decoding: values and merges ----------------------------------------------------------------

p::ResponseData response(const Bytes& frame) {
  // On failure, .error() supplies the message for the report, and value_or then hands back an
  // empty ResponseData so the caller can go on checking.
  auto decoded = p::decode_response(frame);
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  return decoded.value_or(p::ResponseData{});
}

// This is the PubData counterpart of response, with the same behaviour when decoding fails.
p::PubData pub(const Bytes& frame) {
  auto decoded = p::decode_pub_data(frame);
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  return decoded.value_or(p::PubData{});
}

// Returns the oneof alternative T held by payload. If another alternative is held, the index is
// reported as a failure and a reference to a static default T is returned, so the test does not
// stop on a null dereference.
template <class T, class V>
const T& member(const V& payload) {
  static const T none{};
  auto* held = std::get_if<T>(&payload);
  EXPECT_NE(held, nullptr) << "member index " << payload.index();
  return held ? *held : none;
}

// Index 0 means no member was set. Fields 7 and 8 are not known to ResponseData, so they are
// skipped and leave the payload unset.
TEST(DecodeResponse, EmptyOrUnknownOnlyFramesHaveNoMember) {
  EXPECT_EQ(response({}).payload.index(), 0u);
  EXPECT_EQ(response(cat({vf(7, 1), sf(8, "x")})).payload.index(), 0u);
  EXPECT_EQ(pub({}).payload.index(), 0u);
}

// A negative int32 is sign-extended to 64 bits on the wire, which fills all ten varint bytes. The
// bytes 0x85 0x80 0x00 decode to 5 + 0·128 + 0·16384 = 5, because a padded varint is accepted as
// long as it stays within ten bytes. 2^32 + 7 truncated to 32 bits leaves 7.
TEST(DecodeResponse, StatusValues) {
  // -1 travels as a ten-byte varint.
  Bytes minus_one =
      cat({key(1, VARINT), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}});
  EXPECT_EQ(member<p::Status>(response(minus_one).payload).value, -1);
  // Non-canonical but within ten bytes: still valid.
  EXPECT_EQ(member<p::Status>(response(Bytes{0x08, 0x85, 0x80, 0x00}).payload).value, 5);
  // int32 keeps the low 32 bits.
  EXPECT_EQ(member<p::Status>(response(vf(1, (1ull << 32) + 7)).payload).value, 7);
}

// Each new oneof field replaces the member held before it, whichever type that member is. The only
// exception is the same message-typed member arriving twice, which merges instead of replacing.
TEST(DecodeResponse, OneofLastMemberWins) {
  Bytes sync = ld(2, vf(1, 66048));
  EXPECT_EQ(member<p::Status>(response(cat({vf(1, 3), vf(1, 4)})).payload).value, 4);
  EXPECT_EQ(member<p::IdentifyStateSync>(response(cat({vf(1, 3), sync})).payload).version, 66048u);
  EXPECT_EQ(member<p::Status>(response(cat({sync, vf(1, 3)})).payload).value, 3);
  // The same message member arriving twice merges.
  auto merged = member<p::IdentifyStateSync>(
      response(cat({ld(2, cat({vf(1, 9), sf(5, "http://a")})), ld(2, vf(3, 1))})).payload);
  // The two merged parts each contribute their own fields: version and api_endpoint come from the
  // first part, conn_status from the second.
  EXPECT_EQ(merged.version, 9u);
  EXPECT_EQ(merged.api_endpoint, "http://a");
  EXPECT_TRUE(merged.conn_status);
}

TEST(DecodeResponse, StateSyncFields) {
  // This frame covers every SessionData scalar. Size 0xFFFFFFFF is the uint32 maximum, -5 is sent
  // as its 64-bit two's complement, and 1 << 40 checks that the start time holds more than 32
  // bits.
  Bytes data = cat({vf(1, 7), sf(2, "id"), sf(3, "Exam"),
                    ld(4, cat({sf(1, "a.pdf"), vf(2, 0xFFFFFFFF), sf(3, "u")})), sf(5, ""),
                    vf(6, 1), vf(7, static_cast<std::uint64_t>(-5)), vf(8, 1ull << 40), vf(9, 0)});
  Bytes meta = cat({sf(1, ""), sf(4, "Doe")});
  // Version 2^32 + 5 must come out as 5, so version keeps only its low 32 bits. The session is
  // nested twice here: the session field holds a message whose field 1 is the data.
  Bytes frame = ld(2, cat({vf(1, (1ull << 32) + 5), ld(2, ld(1, data)), vf(3, 2),
                           ld(4, cat({sf(1, "u1"), sf(2, "bob"), ld(3, meta)})),
                           sf(5, "https://api"), vf(6, 1)}));
  auto sync = member<p::IdentifyStateSync>(response(frame).payload);
  EXPECT_EQ(sync.version, 5u);
  EXPECT_TRUE(sync.conn_status);
  EXPECT_TRUE(sync.screen_cap_permission);
  EXPECT_EQ(sync.api_endpoint, "https://api");
  ASSERT_TRUE(sync.session && sync.session->data);
  const auto& s = *sync.session->data;
  EXPECT_EQ(s.state, 7);
  EXPECT_EQ(s.id, "id");
  EXPECT_EQ(s.name, "Exam");
  ASSERT_EQ(s.attachments.size(), 1u);
  EXPECT_EQ(s.attachments[0], (p::Attachment{"a.pdf", 0xFFFFFFFFu, "u"}));
  // An empty form_url that was sent is kept as a present, empty value, unlike an absent one (see
  // the bare case below).
  EXPECT_EQ(s.form_url, std::optional<std::string>(""));
  EXPECT_EQ(s.start_time, 1);
  EXPECT_EQ(s.end_time, -5);
  EXPECT_EQ(s.scheduled_start_time, 1ll << 40);
  EXPECT_EQ(s.scheduled_end_time, 0);
  ASSERT_TRUE(sync.auth_info && sync.auth_info->meta);
  EXPECT_EQ(sync.auth_info->user_id, "u1");
  // Meta field 1 decodes to an empty string, while unsent fields 2 and 3 stay nullopt, so those
  // two fields are tracked for presence.
  EXPECT_EQ(*sync.auth_info->meta, (p::UserMeta{"", std::nullopt, std::nullopt, "Doe"}));

  // Absent versus empty: no form_url, a meta without fields, a session without data.
  auto bare = member<p::IdentifyStateSync>(
      response(ld(2, cat({ld(2, ld(1, {})), ld(4, ld(3, {}))}))).payload);
  ASSERT_TRUE(bare.session && bare.session->data);
  EXPECT_EQ(bare.session->data->state, 0);
  EXPECT_FALSE(bare.session->data->form_url.has_value());
  ASSERT_TRUE(bare.auth_info && bare.auth_info->meta);
  EXPECT_EQ(*bare.auth_info->meta, p::UserMeta{});
  // If the session has no field 1, its data stays unset rather than becoming an empty SessionData.
  auto no_data = member<p::IdentifyStateSync>(response(ld(2, ld(2, {}))).payload);
  ASSERT_TRUE(no_data.session);
  EXPECT_FALSE(no_data.session->data.has_value());
}

TEST(DecodePubData, RepeatedSessionUpdateMerges) {
  Bytes first =
      ld(1, ld(1, cat({vf(1, 1), sf(2, "a"), ld(4, sf(1, "one")), sf(5, "f"), vf(6, 10)})));
  Bytes second = ld(1, ld(1, cat({sf(2, "b"), sf(3, "n"), ld(4, sf(1, "two")), vf(7, 20)})));
  // When SessionUpdate arrives twice, the two are merged: scalars from the second replace those of
  // the first (id "a" becomes "b"), fields only in the first survive (state, form_url,
  // start_time), and attachments are appended in arrival order.
  auto update = member<p::SessionUpdate>(pub(cat({first, second})).payload);
  ASSERT_TRUE(update.data);
  const auto& d = *update.data;
  EXPECT_EQ(d.state, 1);
  EXPECT_EQ(d.id, "b");
  EXPECT_EQ(d.name, "n");
  EXPECT_EQ(d.form_url, std::optional<std::string>("f"));
  EXPECT_EQ(d.start_time, 10);
  EXPECT_EQ(d.end_time, 20);
  ASSERT_EQ(d.attachments.size(), 2u);
  EXPECT_EQ(d.attachments[0].name, "one");
  EXPECT_EQ(d.attachments[1].name, "two");
}

TEST(DecodePubData, AttachmentsPastTheKeptOnesAreCheckedAndCounted) {
  // Half a million empty attachments fit in a frame at the size bound.
  constexpr std::size_t kListed = 500000;
  Bytes list = ld(4, sf(1, "first"));
  for (std::size_t i = 1; i < kListed; ++i) {
    // Entry 199 is the 200th attachment and the last one kept. Entry 200 is the first one dropped,
    // so the name "cut" must not appear among the kept attachments.
    const Bytes entry = i == 199   ? ld(4, sf(1, "last kept"))
                        : i == 200 ? ld(4, sf(1, "cut"))
                                   : ld(4, {});
    list.insert(list.end(), entry.begin(), entry.end());
  }
  auto update = member<p::SessionUpdate>(pub(ld(1, ld(1, cat({list, sf(3, "after")})))).payload);
  ASSERT_TRUE(update.data);
  ASSERT_EQ(update.data->attachments.size(), 200u);
  EXPECT_EQ(update.data->attachments.front().name, "first");
  EXPECT_EQ(update.data->attachments.back().name, "last kept");
  // 500000 - 200 = 499800 attachments are counted but not stored. The name after the list still
  // decodes, which shows decoding carries on past the dropped entries.
  EXPECT_EQ(update.data->attachments_left_out, 499800u);
  EXPECT_EQ(update.data->name, "after");

  // One that is left out is still read: a damaged one fails the frame as a kept one does.
  Bytes many;
  for (int i = 0; i < 300; ++i) {
    const Bytes entry = ld(4, {});
    many.insert(many.end(), entry.begin(), entry.end());
  }
  // This attachment sends field 2 (size) as length-delimited bytes instead of a varint. Placed
  // behind 300 empty entries, it falls outside the 200 kept, yet it must fail with the same text
  // as when it comes first.
  const Bytes damaged = ld(4, ld(2, raw("12")));
  auto late = p::decode_pub_data(ld(1, ld(1, cat({many, damaged}))));
  auto early = p::decode_pub_data(ld(1, ld(1, damaged)));
  ASSERT_FALSE(late);
  ASSERT_FALSE(early);
  EXPECT_EQ(late.error(), early.error());
}

TEST(DecodePubData, MembersAndReplacement) {
  EXPECT_FALSE(member<p::ConnStatus>(pub(vf(2, 0)).payload).value);
  // Any nonzero varint, 300 for example, decodes as true.
  EXPECT_TRUE(member<p::ConnStatus>(pub(vf(2, 300)).payload).value);
  member<p::AuthLoggedOut>(pub(vf(3, 1)).payload);
  EXPECT_TRUE(member<p::ScreenCapPermission>(pub(vf(5, 1)).payload).value);
  // Another member replaces the one held, from its own defaults.
  auto info = member<p::AuthInfo>(
      pub(cat({ld(1, ld(1, sf(2, "s"))), vf(2, 1), ld(4, sf(2, "bob"))})).payload);
  // The SessionUpdate and ConnStatus that came earlier leave nothing behind. The AuthInfo that
  // replaces them starts from defaults, so only username is set.
  EXPECT_EQ(info, (p::AuthInfo{"", "bob", std::nullopt}));
  // When switching back to SessionUpdate, the AuthInfo held before is discarded and the empty
  // update has no data.
  auto back = member<p::SessionUpdate>(pub(cat({ld(4, sf(2, "bob")), ld(1, {})})).payload);
  EXPECT_FALSE(back.data.has_value());
  // A repeated meta merges field by field.
  auto merged = member<p::AuthInfo>(
      pub(cat({ld(4, ld(3, cat({sf(1, "e"), sf(2, "s")}))), ld(4, ld(3, sf(2, "t")))})).payload);
  // Across the two metas, field 1 ("e") comes only from the first, and field 2 is replaced by the
  // later "t".
  EXPECT_EQ(merged.meta, (p::UserMeta{"e", "t", std::nullopt, std::nullopt}));
}

TEST(DecodeResponse, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // This group has a nested group inside it, so skipping has to match end tags to their own start
  // tags rather than stop at the first end tag.
  Bytes group =
      cat({key(20, SGROUP), vf(1, 5), sf(2, "x"), key(3, SGROUP), key(3, EGROUP), key(20, EGROUP)});
  // The noise has one unknown field of each wire type: varint, fixed64, length-delimited, fixed32
  // and group. It is inserted at every nesting level.
  Bytes noise = cat({vf(15, 1), key(16, I64), Bytes(8, 0xEE), sf(17, "skip"), key(18, I32),
                     Bytes(4, 0xEE), group});
  Bytes plain =
      ld(2, cat({vf(1, 66048), ld(2, ld(1, cat({sf(2, "id"), ld(4, sf(1, "a"))}))), sf(5, "e")}));
  Bytes noisy =
      cat({noise,
           ld(2, cat({vf(1, 66048), noise,
                      ld(2, cat({noise, ld(1, cat({sf(2, "id"), noise,
                                                   ld(4, cat({noise, sf(1, "a"), noise}))}))})),
                      noise, sf(5, "e"), noise})),
           noise});
  // The two decoded results are compared as a whole, which shows that the noise changes no value
  // at any depth.
  EXPECT_EQ(response(noisy), response(plain));
  // A hundred nested empty groups fit the nesting budget.
  Bytes deep;
  for (int i = 0; i < 100; ++i) deep = cat({key(9, SGROUP), deep, key(9, EGROUP)});
  // Nesting of 100 empty groups is accepted, while 101 nested groups (in the error cases) reach
  // the recursion limit.
  EXPECT_EQ(response(deep).payload.index(), 0u);
}

TEST(DecodeStrings, Utf8) {
  // Valid text reaches up to U+10FFFF and may contain NUL. The invalid cases cover overlong forms,
  // surrogates D800–DFFF, values above U+10FFFF, lead bytes F5 and up, truncation, and bad or lone
  // continuation bytes.
  const std::pair<Bytes, bool> cases[] = {
      {raw("plain"), true},
      {raw("Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"), true},
      {Bytes{0x7F, 0x00}, true},
      {Bytes{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
      {Bytes{0xEF, 0xBF, 0xBF}, true},         // U+FFFF
      {Bytes{0xC0, 0x80}, false},              // overlong NUL
      {Bytes{0xC1, 0xBF}, false},              // overlong
      {Bytes{0xE0, 0x9F, 0xBF}, false},        // overlong three-byte
      {Bytes{0xF0, 0x8F, 0xBF, 0xBF}, false},  // overlong four-byte
      {Bytes{0xED, 0xA0, 0x80}, false},        // surrogate
      {Bytes{0xED, 0xBF, 0xBF}, false},        // surrogate
      {Bytes{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {Bytes{0xF5, 0x80, 0x80, 0x80}, false},
      {Bytes{0xE2, 0x82}, false},  // truncated
      {Bytes{0x80}, false},        // lone continuation
      {Bytes{0xC3, 0x41}, false},  // bad continuation
      {Bytes{0xFF}, false},
  };
  for (const auto& [text, valid] : cases) {
    auto decoded = p::decode_pub_data(ld(4, ld(2, text)));
    EXPECT_EQ(decoded.has_value(), valid) << testing::PrintToString(text);
    // The error text is compared only when the case really failed, so .error() is never called on
    // a value.
    if (!valid && !decoded) {
      EXPECT_EQ(decoded.error(), kPrefix +
                                     "AuthInfo.username: PubData.payload: invalid string value: "
                                     "data is not UTF-8 encoded");
    }
  }
}

// ---- decoding: errors
// ----------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  // Picks the decoder: true means decode_pub_data, false means decode_response.
  bool pub;  // PubData, else ResponseData
  Bytes frame;
  std::string text;  // after the prefix
};

TEST(DecodeErrors, TextsAndPaths) {
  // ten_ff holds nine 0xFF bytes. Cases that use it add the tenth byte and beyond themselves.
  Bytes ten_ff = Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes deep;
  for (int i = 0; i < 101; ++i) deep = cat({key(9, SGROUP), deep, key(9, EGROUP)});
  Bytes deep_with_field;
  for (int i = 0; i < 100; ++i)
    deep_with_field = cat({key(9, SGROUP), i == 0 ? vf(1, 1) : deep_with_field, key(9, EGROUP)});

  // The key cases show the order of checks: first the key must fit in 32 bits, then the wire type
  // is checked (0x07 reports wire type 7, not tag 0), then tag 0 is rejected. Errors raised at the
  // top level carry no field path; errors inside a member carry its path, innermost first. "Buffer
  // underflow" means the data runs past the end of the frame, while "delimited length exceeded"
  // means it runs past the end of the enclosing message.
  const ErrorCase cases[] = {
      // keys, in the order they are checked
      {"tag 0", true, {0x00}, "invalid tag value: 0"},
      {"tag 0 after a field", false, cat({vf(1, 1), Bytes{0x00, 0x00}}), "invalid tag value: 0"},
      {"wire type 6", false, {0x0E}, "invalid wire type value: 6"},
      {"wire type 7 with tag 0", false, {0x07}, "invalid wire type value: 7"},
      {"key above 32 bits", false, varint(1ull << 32), "invalid key value: 4294967296"},
      {"largest key", false, varint(0xFFFFFFFFull), "invalid wire type value: 7"},
      {"key cut off", true, {0x80}, "invalid varint"},
      {"eleven-byte key", false, cat({ten_ff, Bytes{0x80, 0x01}}), "invalid varint"},
      {"key inside a nested message", false, ld(2, {0x00}),
       "ResponseData.payload: invalid tag value: 0"},
      // varints
      {"tenth byte 0x02", false, cat({key(1, VARINT), ten_ff, Bytes{0x02}}),
       "ResponseData.payload: invalid varint"},
      {"varint cut off", false, Bytes{0x08, 0x80}, "ResponseData.payload: invalid varint"},
      {"varint missing", false, Bytes{0x08}, "ResponseData.payload: invalid varint"},
      {"nested varint cut off", false, ld(2, Bytes{0x08, 0x80}),
       "IdentifyStateSync.version: ResponseData.payload: invalid varint"},
      // wire types of known fields
      {"status as bytes", false, Bytes{0x0A, 0x00},
       "ResponseData.payload: invalid wire type: LengthDelimited (expected Varint)"},
      {"status as end group", false, Bytes{0x0C},
       "ResponseData.payload: invalid wire type: EndGroup (expected Varint)"},
      {"state sync as varint", false, Bytes{0x10, 0x01},
       "ResponseData.payload: invalid wire type: Varint (expected LengthDelimited)"},
      {"conn status as fixed32", true, cat({key(2, I32), Bytes(4, 0)}),
       "PubData.payload: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"api endpoint as fixed64", false, ld(2, cat({key(5, I64), Bytes(8, 0)})),
       "IdentifyStateSync.api_endpoint: ResponseData.payload: invalid wire type: SixtyFourBit "
       "(expected LengthDelimited)"},
      {"meta as start group", true, ld(4, key(3, SGROUP)),
       "AuthInfo.meta: PubData.payload: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"attachment size as bytes", false, ld(2, ld(2, ld(1, ld(4, ld(2, raw("12")))))),
       "Attachment.size: SessionData.attachments: SessionUpdate.data: IdentifyStateSync.session: "
       "ResponseData.payload: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      // strings and lengths
      {"username not UTF-8", true, ld(4, ld(2, Bytes{0xC3, 0x28})),
       "AuthInfo.username: PubData.payload: invalid string value: data is not UTF-8 encoded"},
      {"string one byte too long", true, ld(4, cat({key(1, LEN), varint(4), raw("abc")})),
       "AuthInfo.user_id: PubData.payload: buffer underflow"},
      {"nested length beyond the frame", false, Bytes{0x12, 0x05, 0x08},
       "ResponseData.payload: buffer underflow"},
      {"nested length varint cut off", false, Bytes{0x12, 0x80},
       "ResponseData.payload: invalid varint"},
      {"field past the declared end", false, cat({Bytes{0x12, 0x03}, sf(5, "hello")}),
       "ResponseData.payload: delimited length exceeded"},
      {"inner message past the outer end", true, cat({Bytes{0x0A, 0x02, 0x0A, 0x02}, vf(1, 1)}),
       "PubData.payload: delimited length exceeded"},
      {"attachment past its end", false,
       ld(2, ld(2, ld(1, cat({Bytes{0x22, 0x02}, sf(1, "abc")})))),
       "SessionData.attachments: SessionUpdate.data: IdentifyStateSync.session: "
       "ResponseData.payload: "
       "delimited length exceeded"},
      // skipping
      {"end group without start", false, key(9, EGROUP), "unexpected end group tag"},
      {"end group of another tag", false, cat({key(9, SGROUP), key(10, EGROUP)}),
       "unexpected end group tag"},
      {"end group inside a nested message", false, ld(2, key(9, EGROUP)),
       "ResponseData.payload: unexpected end group tag"},
      {"group never closed", false, cat({key(9, SGROUP), vf(1, 1)}), "invalid varint"},
      {"skipped bytes beyond the frame", false, cat({key(9, LEN), varint(3), Bytes{1, 2}}),
       "buffer underflow"},
      {"skipped fixed64 cut off", false, cat({key(9, I64), Bytes(7, 0)}), "buffer underflow"},
      {"skipped fixed32 cut off", true, cat({key(9, I32), Bytes(3, 0)}), "buffer underflow"},
      {"skipped varint cut off", true, Bytes{0x48, 0x80}, "invalid varint"},
      {"skip failure inside a nested message", true, ld(4, cat({key(9, I32), Bytes(3, 0)})),
       "PubData.payload: buffer underflow"},
      {"101 nested groups", false, deep, "recursion limit reached"},
      {"a field in the 100th group", false, deep_with_field, "recursion limit reached"},
      // a oneof member that fails is never handed on, even after a good one
      {"bad member after a good one", true, cat({vf(2, 1), ld(4, ld(1, Bytes{0xFF}))}),
       "AuthInfo.user_id: PubData.payload: invalid string value: data is not UTF-8 encoded"},
      {"bad repeated member", true,
       cat({ld(1, {}), ld(1, ld(1, vf(1, 1))), ld(1, ld(1, key(4, VARINT)))}),
       "SessionData.attachments: SessionUpdate.data: PubData.payload: invalid wire type: Varint "
       "(expected LengthDelimited)"},
  };
  for (const auto& c : cases) {
    // Results from both decoders are folded into one std::expected, so a single check covers both
    // kinds of frame.
    std::expected<int, std::string> result(0);
    if (c.pub) {
      auto decoded = p::decode_pub_data(c.frame);
      if (!decoded) result = std::unexpected(decoded.error());
    } else {
      auto decoded = p::decode_response(c.frame);
      if (!decoded) result = std::unexpected(decoded.error());
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    // The expected text is the whole message: kPrefix followed by the case's text, compared
    // exactly.
    EXPECT_EQ(result.error(), kPrefix + c.text) << c.name;
  }
}

}  // namespace
