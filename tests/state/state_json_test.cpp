// The state's conversions and the exact JSON text the page receives.

#include <gtest/gtest.h>

#include <climits>

#include "app/proto/codec.hpp"
#include "app/state/app_state.hpp"

namespace {

namespace p = zorvane_ui::proto;
using namespace zorvane_ui::state;

// A session with edge values: a size at the uint32 maximum, an end time of 0 and a negative
// scheduled start. The test shows 1 and 1700000000000 are kept while 0 and -5 become "not set".
p::SessionData proto_session() {
  p::SessionData d;
  d.state = 1;
  d.id = "s1";
  d.name = "Final";
  d.attachments = {{"a.pdf", 10, "https://x/a"}, {"b.pdf", 0xFFFFFFFFu, "https://x/b"}};
  d.form_url = "https://form";
  d.start_time = 1;
  d.end_time = 0;
  d.scheduled_start_time = -5;
  d.scheduled_end_time = 1700000000000;
  return d;
}

TEST(SessionFromProto, ConvertsEveryField) {
  // No proto session in means no session out.
  EXPECT_FALSE(session_from_proto(std::nullopt).has_value());

  auto s = session_from_proto(proto_session());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, SessionState::Running);
  EXPECT_EQ(s->id, "s1");
  EXPECT_EQ(s->name, "Final");
  EXPECT_EQ(s->attachments,
            (std::vector<SessionAttachment>{{"a.pdf", 10, "https://x/a"},
                                            {"b.pdf", 0xFFFFFFFFu, "https://x/b"}}));
  EXPECT_EQ(s->form_url, std::optional<std::string>("https://form"));
  EXPECT_EQ(s->start_time, std::optional<std::int64_t>(1));
  EXPECT_FALSE(s->end_time);
  EXPECT_FALSE(s->scheduled_start_time);
  EXPECT_EQ(s->scheduled_end_time, std::optional<std::int64_t>(1700000000000));

  // Only 0, 1 and 2 name a state. Any other number, including 3, -1 and INT32_MIN, falls back to
  // Idle.
  const std::pair<std::int32_t, SessionState> states[] = {
      {0, SessionState::Idle}, {1, SessionState::Running}, {2, SessionState::End},
      {3, SessionState::Idle}, {-1, SessionState::Idle},   {INT32_MIN, SessionState::Idle}};
  for (auto [number, expected] : states) {
    p::SessionData d;
    d.state = number;
    EXPECT_EQ(session_from_proto(d)->state, expected) << number;
  }

  p::SessionData empty_form;
  // An empty form URL is kept as "", which is distinct from a form URL that was never set (next
  // line).
  empty_form.form_url = "";
  EXPECT_EQ(session_from_proto(empty_form)->form_url, std::optional<std::string>(""));
  EXPECT_FALSE(session_from_proto(p::SessionData{})->form_url);
}

// At most 200 attachments are kept, and the count left out adds the decoder's own count to the
// ones dropped here. For example, 250 listed with 10 already left out keeps 200 and reports 10 +
// 50 = 60.
TEST(SessionFromProto, KeepsTheFirstAttachmentsAndSaysHowManyWereLeftOut) {
  struct Case {
    const char* name;
    std::size_t listed;     // in the list handed over
    std::uint32_t decoded;  // left out by the decoder already
    std::size_t kept;
    std::uint32_t left_out;
  };
  const Case cases[] = {
      {"a real session", 2, 0, 2, 0}, {"exactly the kept number", 200, 0, 200, 0},
      {"one more", 201, 0, 200, 1},   {"cut by the decoder", 200, 524076, 200, 524076},
      {"both", 250, 10, 200, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p::SessionData d;
    for (std::size_t i = 0; i < c.listed; ++i)
      d.attachments.push_back({"n" + std::to_string(i), 1, "u"});
    d.attachments_left_out = c.decoded;
    auto s = session_from_proto(d);
    ASSERT_EQ(s->attachments.size(), c.kept);
    // Front and back prove that the first attachments are kept, in their original order.
    EXPECT_EQ(s->attachments.front().name, "n0");
    EXPECT_EQ(s->attachments.back().name, "n" + std::to_string(c.kept - 1));
    EXPECT_EQ(s->attachments_left_out, c.left_out);
  }

  // The page's form names the number only when something was left out.
  p::SessionData cut;
  cut.id = "s";
  cut.attachments.push_back({"a.pdf", 1, "https://x/a"});
  cut.attachments_left_out = 524076;
  // The count sits between "attachments" and "formUrl". A session that lost nothing, like
  // full_json below, has no such key.
  EXPECT_EQ(serialize_session(session_from_proto(cut)),
            R"({"state":"Idle","id":"s","name":"","attachments":[{"name":"a.pdf","size":1,)"
            R"("url":"https://x/a"}],"attachmentsLeftOut":524076,"formUrl":null,"startTime":null,)"
            R"("endTime":null,"scheduledStartTime":null,"scheduledEndTime":null})");
}

// IdentifyResult holds version, connection status, endpoint, auth info and session, in that order.
// The screen-capture permission from the sync does not appear in it.
TEST(IdentifyResultFrom, SessionNeedsBothWrapperAndData) {
  p::IdentifyStateSync sync;
  sync.version = 66048;
  sync.conn_status = true;
  sync.api_endpoint = "https://api";
  sync.screen_cap_permission = true;
  EXPECT_EQ(identify_result_from(sync),
            (IdentifyResult{66048, true, "https://api", std::nullopt, std::nullopt}));

  sync.session = p::SessionUpdate{};
  // A SessionUpdate wrapper without data still gives no session.
  EXPECT_FALSE(identify_result_from(sync).session);
  sync.session->data = proto_session();
  sync.auth_info = p::AuthInfo{"u", "n", std::nullopt};
  auto result = identify_result_from(sync);
  EXPECT_EQ(result.session, session_from_proto(proto_session()));
  EXPECT_EQ(result.auth_info, sync.auth_info);
}

// Exact text, with keys in a fixed order, camelCase names and null for every unset optional. The
// size 4294967295 prints as unsigned.
TEST(JsonForms, Records) {
  Session full = *session_from_proto(proto_session());
  const std::string full_json =
      R"({"state":"Running","id":"s1","name":"Final","attachments":[)"
      R"({"name":"a.pdf","size":10,"url":"https://x/a"},{"name":"b.pdf","size":4294967295,"url":"https://x/b"}],)"
      R"("formUrl":"https://form","startTime":1,"endTime":null,"scheduledStartTime":null,"scheduledEndTime":1700000000000})";
  // The empty email stays "", while unset fields come out as null.
  AuthInfo bob{"u1", "bob", UserMeta{"", std::nullopt, "Bob", std::nullopt}};
  const std::string bob_json =
      R"({"userId":"u1","username":"bob","meta":{"email":"","school":null,"firstName":"Bob","lastName":null}})";

  IpcState state;
  state.connected = true;
  state.conn_status = true;
  state.version = 66048;
  state.api_endpoint = "https://api/v1";
  state.auth_info = bob;
  state.session = full;

  // A default session gives empty strings and an empty array, and INT64_MAX prints in full.
  Session bare;
  bare.state = SessionState::End;
  bare.start_time = INT64_MAX;

  const std::pair<std::string, std::string> cases[] = {
      {IpcState{}.serialize(),
       R"({"connected":false,"connStatus":false,"version":0,"apiEndpoint":"","authInfo":null,"session":null})"},
      {state.serialize(),
       R"({"connected":true,"connStatus":true,"version":66048,"apiEndpoint":"https://api/v1","authInfo":)" +
           bob_json + R"(,"session":)" + full_json + "}"},
      {serialize_identify_result(IdentifyResult{66048, false, "e", bob, std::nullopt}),
       R"({"version":66048,"connStatus":false,"apiEndpoint":"e","authInfo":)" + bob_json +
           R"(,"session":null})"},
      {full.serialize(), full_json},
      {serialize_session(full), full_json},
      {serialize_session(std::nullopt), "null"},
      {bare.serialize(),
       R"({"state":"End","id":"","name":"","attachments":[],"formUrl":null,"startTime":9223372036854775807,)"
       R"("endTime":null,"scheduledStartTime":null,"scheduledEndTime":null})"},
      {serialize_auth_info(bob), bob_json},
      {serialize_auth_info(AuthInfo{"", "", std::nullopt}),
       R"({"userId":"","username":"","meta":null})"},
      {serialize_user_meta(UserMeta{}),
       R"({"email":null,"school":null,"firstName":null,"lastName":null})"},
      {SessionAttachment{"n", 0, "u"}.serialize(), R"({"name":"n","size":0,"url":"u"})"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(JsonForms, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"<script>&'", R"("<script>&'")"},
  };
  // Each text is serialized as an attachment name, inside the full object.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ((SessionAttachment{text, 1, ""}.serialize()),
              R"({"name":)" + expected + R"(,"size":1,"url":""})");
  }
  // Text that did not come through the decoder and is not UTF-8 still gives JSON, never an error.
  EXPECT_EQ((SessionAttachment{"a\xFF", 1, ""}.serialize()),
            "{\"name\":\"a\xEF\xBF\xBD\",\"size\":1,\"url\":\"\"}");
}

TEST(JsonForms, InvalidUtf8BecomesReplacementCharacters) {
  // One U+FFFD for a bad lead byte or a cut-short sequence; the byte that cut a sequence short
  // is read again on its own.
#define FFFD "\xEF\xBF\xBD"
  // Overlong forms, surrogates and values above U+10FFFF give one U+FFFD per byte, because each of
  // their bytes is rejected on its own.
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3", FFFD},                                 // cut short by the end
      {"\xE2\x82", FFFD},                             // two of three bytes, then the end
      {"\xE2\x82\x41", FFFD "A"},                     // cut short by an ASCII byte
      {"\xF0\x9F\x98x", FFFD "x"},                    // three of four bytes
      {"\xC0\xAF", FFFD FFFD},                        // overlong lead, then a lone continuation
      {"\xE0\x80\x80", FFFD FFFD FFFD},               // overlong three-byte form
      {"\xED\xA0\x80", FFFD FFFD FFFD},               // surrogate
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},      // above U+10FFFF
      {"\x80\xC3\xA9", FFFD "\xC3\xA9"},              // stray continuation before a valid letter
      {"ok\xFF\"q\xF5", "ok" FFFD "\\\"q" FFFD},      // mixed with escapes
      {"\xE2\x82\xE2\x82\xAC", FFFD "\xE2\x82\xAC"},  // a new lead restarts
  };
#undef FFFD
  for (const auto& [text, expected] : cases) {
    // Checked through the email field. PrintToString shows the raw bytes when a case fails.
    EXPECT_EQ(serialize_user_meta(UserMeta{text, std::nullopt, std::nullopt, std::nullopt}),
              R"({"email":")" + expected + R"(","school":null,"firstName":null,"lastName":null})")
        << testing::PrintToString(text);
  }
}

// The ids left unset in the frame come out as empty strings, while the absent meta and form URL
// come out as null.
TEST(JsonForms, FromAStateFrame) {
  // One identify answer from the wire to the page's JSON.
  const std::vector<std::uint8_t> frame = {
      0x12, 0x19,                                      // state_sync
      0x08, 0x80, 0x84, 0x04,                          // version 66048
      0x12, 0x06, 0x0A, 0x04, 0x08, 0x02, 0x30, 0x7B,  // session: End, start_time 123
      0x18, 0x01,                                      // conn_status
      0x22, 0x04, 0x12, 0x02, 'j',  'o',               // auth_info: username "jo"
      0x2A, 0x03, 'h',  't',  't'};
  auto reply = p::decode_response(frame);
  ASSERT_TRUE(reply) << reply.error();
  // std::get throws if the decoded payload is some other response kind.
  auto result = identify_result_from(std::get<p::IdentifyStateSync>(reply->payload));
  EXPECT_EQ(
      serialize_identify_result(result),
      R"({"version":66048,"connStatus":true,"apiEndpoint":"htt","authInfo":{"userId":"","username":"jo","meta":null},)"
      R"("session":{"state":"End","id":"","name":"","attachments":[],"formUrl":null,"startTime":123,"endTime":null,)"
      R"("scheduledStartTime":null,"scheduledEndTime":null}})");
}

// lock() gives a guard over the shared IpcState. Copying through it gives an independent copy:
// clearing the stored attachments afterwards leaves the copy with one.
TEST(AppState, StartsEmptyAndCopiesOut) {
  AppState app;
  IpcState copy;
  {
    auto state = app.lock();
    EXPECT_EQ(*state, IpcState{});
    state->session = Session{};
    state->session->attachments.push_back({"a", 1, "u"});
    copy = *state;
  }
  // The block above has already released its guard before this second lock() takes a new one.
  app.lock()->session->attachments.clear();
  EXPECT_EQ(copy.session->attachments.size(), 1u);
}

}  // namespace
