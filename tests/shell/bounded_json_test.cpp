// The bounded JSON parser: what it accepts and builds, and what it refuses before building
// anything deep or large.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/core/bounded_json.hpp"

namespace {

// One table row: the input text, the limits, and whether it should parse; `ok` decides below
// whether the whole dump or only the start of the error text is compared.
struct Case {
  // Printed with every failed assertion so the failing row can be found in the table.
  const char* name;
  // Kept as std::string so generated inputs of 250,000 characters and bytes such as 0xff fit
  // unchanged.
  std::string text;
  // Brace-initialised as {size limit in bytes, depth limit}, as the refusal texts confirm: {10, 8}
  // refuses an 11-byte text as "larger than 10 bytes", and {64, 3} refuses a fourth level as
  // "nested deeper than 3 levels".
  shell::JsonLimits limits;
  // The value written back as compact JSON, or the start of the refusal.
  bool ok;
  // Compared whole when `ok` is true, but only as a prefix of a refusal, so the parser may add
  // detail after it.
  std::string expected;
};

// Builds `depth` openers followed by `depth` closers, e.g. nested(2, "[", "]") gives "[[]]". With
// the object opener the innermost object has no value, so the expected depth refusal shows the
// depth check fires while reading, before the syntax error could be reached.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  // Exact final length: 250,000 × (5 + 1) = 1,500,000 bytes for the object opener, which is why
  // that row raises the size limit to 4 << 20 (4,194,304) while 250,000 × 2 = 500,000 fits under 1
  // << 20.
  text.reserve(depth * (open.size() + close.size()));
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Rows cover scalars (which need no depth), limits met exactly, one step past each limit, and
// plain syntax errors. The expected dumps list object keys in sorted order ("args" before "cmd"),
// and a duplicate key keeps its later value.
TEST(BoundedJson, AcceptsWithinTheLimitsAndRefusesBeyondThem) {
  // 1 MiB and 64 levels: more than any ordinary row needs, so those rows test only syntax and
  // output.
  const shell::JsonLimits roomy{1 << 20, 64};
  const std::vector<Case> cases = {
      {"command message",
       R"({"cmd":"plugin:event|listen","args":{"handler":3,"t":[1,{"k":null}]}})", roomy, true,
       R"({"args":{"handler":3,"t":[1,{"k":null}]},"cmd":"plugin:event|listen"})"},
      {"scalars need no depth", R"("text")", {16, 0}, true, R"("text")"},
      {"negative integer", "-12", {16, 0}, true, "-12"},
      {"fraction", "1.5", {16, 0}, true, "1.5"},
      {"largest unsigned", "18446744073709551615", {32, 0}, true, "18446744073709551615"},
      {"literal", "true", {16, 0}, true, "true"},
      {"escapes decoded", R"({"k":"\u00e9\n"})", roomy, true, "{\"k\":\"\xc3\xa9\\n\"}"},
      {"duplicate key keeps the last", R"({"a":1,"a":[2]})", roomy, true, R"({"a":[2]})"},
      {"surrounding white space", " \n[ 1 ]\t", roomy, true, "[1]"},
      {"depth exactly at the limit", "[[[]]]", {64, 3}, true, "[[[]]]"},
      {"objects count as depth too", R"({"a":{"b":{}}})", {64, 3}, true, R"({"a":{"b":{}}})"},
      {"one level too deep", "[[[[]]]]", {64, 3}, false, "nested deeper than 3 levels"},
      {"object one level too deep",
       R"({"a":{"b":{"c":{}}}})",
       {64, 3},
       false,
       "nested deeper than 3 levels"},
      {"container with no depth allowed", "[]", {64, 0}, false, "nested deeper than 0 levels"},
      {"deep inside a wide value",
       R"([1,2,{"a":[3,[4,[5]]]}])",
       {64, 4},
       false,
       "nested deeper than 4 levels"},
      {"250,000 arrays",
       nested(250000, "[", "]"),
       {1 << 20, 64},
       false,
       "nested deeper than 64 levels"},
      {"250,000 objects",
       nested(250000, R"({"a":)", "}"),
       {4 << 20, 64},
       false,
       "nested deeper than 64 levels"},
      {"250,000 unclosed arrays",
       std::string(250000, '['),
       {1 << 20, 64},
       false,
       "nested deeper than 64 levels"},
      {"size exactly at the limit", R"(["abcdef"])", {10, 8}, true, R"(["abcdef"])"},
      {"one byte over the size limit",
       R"(["abcdefg"])",
       {10, 8},
       false,
       "larger than 10 bytes (11 bytes)"},
      {"size checked before syntax",
       "not json at all",
       {4, 8},
       false,
       "larger than 4 bytes (15 bytes)"},
      {"empty text", "", roomy, false, "invalid JSON"},
      {"unclosed object", "{", roomy, false, "invalid JSON"},
      {"trailing comma", "[1,]", roomy, false, "invalid JSON"},
      {"text after the value", "{} x", roomy, false, "invalid JSON"},
      {"single quotes", "{'a':1}", roomy, false, "invalid JSON"},
      {"invalid UTF-8", "\"\xff\"", roomy, false, "invalid JSON"},
      {"comment", "[1 /* c */]", roomy, false, "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto result = shell::parse_bounded_json(c.text, c.limits);
    // ASSERT stops at the first row whose success or failure differs, printing the dump or the
    // error so the mismatch is visible.
    ASSERT_EQ(result.has_value(), c.ok)
        << c.name << ": " << (result ? result->dump() : result.error());
    if (c.ok) {
      EXPECT_EQ(result->dump(), c.expected) << c.name;
    } else {
      // Prefix match: "larger than 10 bytes (11 bytes)" shows the refusal may carry the actual
      // size after the fixed part.
      EXPECT_TRUE(result.error().starts_with(c.expected)) << c.name << ": " << result.error();
    }
  }
}

}  // namespace
