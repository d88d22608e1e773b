/*
 * Checks, without any network, the helpers post_login builds on: decode_body_text turning body
 * bytes into UTF-8 text, reason_phrase's fixed status table, and the JSON text of the login
 * request and reply. Each test runs a table of rows through one call and compares exactly,
 * labelling any failure with the row's description or input.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/http/login.hpp"

namespace {

using zorvane_ui::http::decode_body_text;
using zorvane_ui::http::LoginRequest;
using zorvane_ui::http::LoginResponse;
using zorvane_ui::http::reason_phrase;

// The rows fix the order of choice: a byte order mark wins over any label, and a UTF-8 one is
// stripped; then the charset label, matched regardless of case or quotes; a missing, unknown or
// unparsable label, or a header with a control byte, means UTF-8. A us-ascii label reads as
// windows-1252. Malformed input becomes U+FFFD: one for a truncated sequence, three for a
// surrogate written in UTF-8, and one for a whole body under the replacement encoding's label.
TEST(DecodeBodyText, Charsets) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string_view> content_type;
    std::string text;
  };
  const Case cases[] = {
      {"no header is utf-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"latin1 label", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"quoted label, odd case", "caf\xE9", "text/plain;CHARSET=\"Latin1\"", "caf\xC3\xA9"},
      {"windows-1252 euro", "\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
      {"ascii is windows-1252", "\x93x\x94", "text/plain; charset=us-ascii",
       "\xE2\x80\x9Cx\xE2\x80\x9D"},
      {"unknown label is utf-8", "caf\xC3\xA9", "text/plain; charset=klingon", "caf\xC3\xA9"},
      {"unparsable type is utf-8", "caf\xC3\xA9", "text; charset=latin1", "caf\xC3\xA9"},
      {"non-visible header is utf-8", "caf\xC3\xA9", "text/plain; charset=latin1\x01",
       "caf\xC3\xA9"},
      {"utf-16le bom wins over utf-8 label", std::string("\xFF\xFE{\0\"\0\xE9\0", 8),
       "application/json; charset=utf-8", "{\"\xC3\xA9"},
      {"utf-16be bom", std::string("\xFE\xFF\0o\0k", 6), std::nullopt, "ok"},
      {"utf-8 bom removed", "\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},
      {"utf-16 label is little endian", std::string("o\0k\0", 4), "text/plain; charset=utf-16",
       "ok"},
      {"invalid utf-8 byte",
       "a\xFF"
       "b",
       "text/plain",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence then ascii",
       "a\xE2\x82"
       "b",
       std::nullopt,
       "a\xEF\xBF\xBD"
       "b"},
      {"surrogate encoded in utf-8", "\xED\xA0\x80", std::nullopt,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone utf-16 surrogate", std::string("\x00\xD8x\x00", 4), "text/plain; charset=utf-16le",
       "\xEF\xBF\xBDx"},
      {"odd utf-16 length", std::string("o\0k", 3), "text/plain; charset=utf-16le",
       "o\xEF\xBF\xBD"},
      {"shift_jis", "\x82\xA0", "text/html; charset=Shift_JIS", "\xE3\x81\x82"},
      {"shift_jis invalid byte",
       "a\xB1\xFF"
       "b",
       "text/html; charset=sjis",
       "a\xEF\xBD\xB1\xEF\xBF\xBD"
       "b"},
      {"replacement encoding", "abc", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
      {"koi8-r", "\xC1", "text/plain; charset=koi8-r", "\xD0\xB0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.what;
  }
}

// Phrases come from a fixed table, spelled as it has them (203 without a hyphen); the loop over 0
// to 999 pins the table at exactly 62 entries, so adding or dropping one fails here.
TEST(ReasonPhrase, FixedTable) {
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(203), "Non Authoritative Information");
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(reason_phrase(416), "Range Not Satisfiable");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
  int known = 0;
  for (int code = 0; code < 1000; ++code) {
    if (reason_phrase(static_cast<std::uint16_t>(code)) != "<unknown status code>") ++known;
  }
  EXPECT_EQ(known, 62);
  for (int code : {299, 306, 419, 420, 427, 430, 509, 599}) {
    EXPECT_EQ(reason_phrase(static_cast<std::uint16_t>(code)), "<unknown status code>") << code;
  }
}

// Keys are written username first; quote, backslash and newline are escaped, while UTF-8 bytes go
// out unchanged; empty strings still give both keys.
TEST(LoginBodies, RequestKeyOrderAndEscapes) {
  EXPECT_EQ((LoginRequest{"zed", "pa\"ss\\\n\xC3\xA9"}.serialize()),
            "{\"username\":\"zed\",\"password\":\"pa\\\"ss\\\\\\n\xC3\xA9\"}");
  EXPECT_EQ((LoginRequest{"", ""}.serialize()), "{\"username\":\"\",\"password\":\"\"}");
}

TEST(LoginBodies, ResponseParsing) {
  struct Case {
    std::string text;
    std::optional<LoginResponse> parsed;
  };
  const LoginResponse ab{"a", "b"};
  // Whitespace around the value is allowed, form feed excepted; keys may come in any order,
  // unknown keys and repeated unknown keys are ignored, escaped key names match, and a two-string
  // array reads as access then refresh. A repeated accessToken, a non-string or null token,
  // anything after the value, and invalid UTF-8 in a string all fail.
  const Case cases[] = {
      {R"({"accessToken":"a","refreshToken":"b"})", ab},
      {" \t\r\n{\"refreshToken\":\"b\",\"accessToken\":\"a\"}\n ", ab},
      {R"({"accessToken":"a","refreshToken":"b","expires":3600,"x":{"accessToken":1}})", ab},
      {R"({"accessToken":"a","refreshToken":"b","x":1,"x":2})", ab},
      {R"({"accessToken":"\u00e9\n","refreshToken":""})", LoginResponse{"\xC3\xA9\n", ""}},
      {R"({"\u0061ccessToken":"a","refreshToken":"b"})", ab},
      {R"(["a","b"])", ab},
      {R"({"accessToken":"a"})", std::nullopt},
      {R"({"accessToken":"a","accessToken":"a","refreshToken":"b"})", std::nullopt},
      {R"({"accessToken":1,"refreshToken":"b"})", std::nullopt},
      {R"({"accessToken":null,"refreshToken":"b"})", std::nullopt},
      {R"({"accessToken":"a","refreshToken":"b"} x)", std::nullopt},
      {R"({"accessToken":"a","refreshToken":"b"}{})", std::nullopt},
      {"{\"accessToken\":\"a\",\"refreshToken\":\"b\"}\f", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"(["a","b","c"])", std::nullopt},
      {R"(["a",2])", std::nullopt},
      {R"(["a",["b"]])", std::nullopt},
      {R"("a")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{\"accessToken\":\"\xFF\",\"refreshToken\":\"b\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginResponse::deserialize(c.text), c.parsed) << c.text;
  }
}

}  // namespace
