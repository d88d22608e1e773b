// The rate limits a service answer sets, and what they hold back.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "crash/rate_limits.hpp"

namespace {

using namespace std::chrono_literals;
using crash::RateLimits;

// One service answer, given by its status and its two optional limit headers, with what it must
// hold back and what it must leave free.
struct Answer {
  const char* name;
  long status;
  std::optional<std::string> retry_after;
  std::optional<std::string> rate_limits;
  // What is held back right after the answer, and for how long (whole seconds).
  std::vector<std::pair<std::string, int>> held;
  std::vector<std::string> free;
};

TEST(CrashRateLimits, EachAnswerHoldsBackWhatItNames) {
  // 2015-10-21 07:28:00 UTC, the date the HTTP-date case names 30 s after "now".
  const auto wall_now = std::chrono::system_clock::from_time_t(1445412450);
  // Read the cases together. Retry-After counts only on a 429, where it holds every category;
  // fractions round up (2.5 gives 3), and a missing or unreadable value falls back to 60 s. A
  // rate-limits header, when present, replaces Retry-After. It holds the listed categories, or all
  // of them when the list is empty. It skips groups it cannot read and ignores spaces and fields
  // after the categories.
  const std::vector<Answer> answers = {
      {"429 with seconds", 429, "60", std::nullopt, {{"error", 60}, {"session", 60}}, {}},
      {"429 with fractional seconds", 429, "2.5", std::nullopt, {{"error", 3}}, {}},
      {"429 with an HTTP date",
       429,
       "Wed, 21 Oct 2015 07:28:00 GMT",
       std::nullopt,
       {{"error", 30}, {"attachment", 30}},
       {}},
      {"429 with nothing", 429, std::nullopt, std::nullopt, {{"error", 60}, {"internal", 60}}, {}},
      {"429 with an unreadable Retry-After", 429, "soon", std::nullopt, {{"error", 60}}, {}},
      {"200 with Retry-After only", 200, "60", std::nullopt, {}, {"error", "session"}},
      {"500", 500, std::nullopt, std::nullopt, {}, {"error"}},
      {"categories named",
       200,
       std::nullopt,
       "60:error;attachment:organization:quota",
       {{"error", 60}, {"attachment", 60}},
       {"session", "transaction"}},
      {"no categories: all of them",
       200,
       std::nullopt,
       "120::organization",
       {{"error", 120}, {"session", 120}, {"default", 120}},
       {}},
      {"header wins over Retry-After", 429, "60", "10:session:key", {{"session", 10}}, {"error"}},
      {"several groups",
       429,
       std::nullopt,
       "10:error:key, 30:session;transaction:project",
       {{"error", 10}, {"session", 30}, {"transaction", 30}},
       {"attachment"}},
      {"unreadable group skipped",
       429,
       std::nullopt,
       "x:error:key, 5:session:key",
       {{"session", 5}},
       {"error"}},
      {"extra fields and spaces",
       200,
       std::nullopt,
       " 7 : error ; session : org : reason : ns ",
       {{"error", 7}, {"session", 7}},
       {"attachment"}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    RateLimits limits;
    const auto now = RateLimits::Clock::now();
    // `wall_now` matters only for the HTTP-date case, where it turns the date into a delay.
    limits.update(a.status, a.retry_after, a.rate_limits, now, wall_now);
    for (const auto& [category, seconds] : a.held) {
      EXPECT_TRUE(limits.is_limited(category, now)) << category;
      // A hold covers the half-open span from the answer to its end: still held 1 ms before the
      // end and free at the end itself, for example 60 s after the answer for "60".
      EXPECT_TRUE(limits.is_limited(category, now + std::chrono::seconds(seconds) - 1ms))
          << category;
      EXPECT_FALSE(limits.is_limited(category, now + std::chrono::seconds(seconds))) << category;
    }
    for (const auto& category : a.free) EXPECT_FALSE(limits.is_limited(category, now)) << category;
  }
}

TEST(CrashRateLimits, ALaterShorterLimitDoesNotShortenAnEarlierOne) {
  RateLimits limits;
  const auto now = RateLimits::Clock::now();
  // The 429 holds every category for 60 s; the later 1 s hold on errors must not cut that short,
  // so errors are still held at 30 s.
  limits.update(429, "60", std::nullopt, now);
  limits.update(200, std::nullopt, "1:error", now);
  EXPECT_TRUE(limits.is_limited("error", now + 30s));
}

// The limits one process got, handed to another that reports for the same run, hold there for
// the time that is left of them, and never shorten what the receiver holds already.
TEST(CrashRateLimits, HandedOverLimitsHoldForWhatIsLeftOfThem) {
  // An empty category in the handed holds stands for all categories, as a 429's Retry-After gives.
  // Each duration is what is left when the holds are handed over, so "60" becomes 50 s, and a 5 s
  // hold that has run out is not handed at all.
  struct Case {
    const char* name;
    long status;
    std::optional<std::string> retry_after;
    std::optional<std::string> rate_limits;
    crash::RateLimitHolds handed;  // 10 s after the answer
  };
  const std::vector<Case> cases = {
      {"429 Retry-After", 429, "60", std::nullopt, {{"", 50s}}},
      {"per category",
       200,
       std::nullopt,
       "30:error;session:project",
       {{"error", 20s}, {"session", 20s}}},
      {"one ran out", 200, std::nullopt, "5:error, 40:attachment", {{"attachment", 30s}}},
      {"nothing held", 200, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = RateLimits::Clock::now();
    RateLimits sender;
    sender.update(c.status, c.retry_after, c.rate_limits, now);
    const auto holds = sender.holds(now + 10s);
    EXPECT_EQ(holds, c.handed);

    // The receiver's clock is the same; it takes the holds over 1 s later.
    RateLimits receiver;
    // Adopted at now + 11 s, a hold with `left` seconds ends at now + 11 s + left; probing 1 s
    // before and 1 s after brackets that end, for example at 60 s and 62 s for the 50 s hold.
    receiver.adopt(holds, now + 11s);
    for (const auto& [category, left] : c.handed) {
      // The all-categories hold is checked through "error".
      const std::string probe = category.empty() ? "error" : category;
      EXPECT_TRUE(receiver.is_limited(probe, now + 10s + left)) << probe;
      EXPECT_FALSE(receiver.is_limited(probe, now + 12s + left)) << probe;
    }
    if (c.handed.empty()) {
      EXPECT_FALSE(receiver.is_limited("error", now + 11s));
    }
  }

  // A shorter hold handed over leaves a longer one standing.
  const auto now = RateLimits::Clock::now();
  RateLimits receiver;
  receiver.update(429, "60", std::nullopt, now);
  // Adopting keeps the later of the two ends, so the 60 s hold from the 429 stands.
  receiver.adopt({{"", 5s}}, now);
  EXPECT_TRUE(receiver.is_limited("error", now + 50s));
}

TEST(CrashRateLimits, ItemTypesMapToTheProtocolsCategories) {
  // Item types the table does not know fall to "default", as "something_new" shows; "sessions" and
  // "session" share one category.
  const std::vector<std::pair<const char*, const char*>> table = {
      {"event", "error"},
      {"attachment", "attachment"},
      {"session", "session"},
      {"sessions", "session"},
      {"transaction", "transaction"},
      {"client_report", "internal"},
      {"replay_recording", "replay"},
      {"check_in", "monitor"},
      {"user_report", "default"},
      {"something_new", "default"},
  };
  for (const auto& [type, category] : table)
    EXPECT_EQ(RateLimits::category_of(type), category) << type;
}

// Holds an event, a minidump attachment and a session, so each case can show which of the three a
// limit removes.
crash::Envelope crash_envelope() {
  crash::Envelope e;
  e.headers["event_id"] = "0123456789abcdef0123456789abcdef";
  e.add_json_item("event", {{"level", "fatal"}});
  e.add_attachment({"a.dmp", "MDMP", "event.minidump"});
  e.add_json_item("session", {{"status", "crashed"}});
  return e;
}

// Gives no types both for a dropped envelope and for one with no items, so the caller checks
// `has_value` separately.
std::vector<std::string> types_of(const std::optional<crash::Envelope>& e) {
  std::vector<std::string> out;
  if (!e) return out;
  for (const auto& item : e->items) out.push_back(item.type());
  return out;
}

TEST(CrashRateLimits, FilterDropsTheItemsOfLimitedCategories) {
  struct Case {
    const char* header;
    std::vector<std::string> left;
  };
  // "60::" has an empty category list and so holds everything; when no item is left, the filter
  // gives no envelope at all rather than an empty one.
  const std::vector<Case> cases = {
      {"1:transaction", {"event", "attachment", "session"}},
      // An event held back takes its attachments with it.
      {"60:error", {"session"}},
      {"60:attachment", {"event", "session"}},
      {"60:session", {"event", "attachment"}},
      {"60:error;session", {}},
      {"60::", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RateLimits limits;
    const auto now = RateLimits::Clock::now();
    limits.update(200, std::nullopt, std::string(c.header), now);
    const auto out = limits.filter(crash_envelope(), now);
    EXPECT_EQ(types_of(out), c.left);
    EXPECT_EQ(out.has_value(), !c.left.empty());
    if (out) {
      // The header stays with the items that remain.
      EXPECT_EQ(out->headers["event_id"], "0123456789abcdef0123456789abcdef");
    }
  }
  // Once the time is up, everything goes again.
  RateLimits limits;
  const auto now = RateLimits::Clock::now();
  // With the 5 s hold checked at exactly 5 s, the end is exclusive and all three items pass.
  limits.update(429, "5", std::nullopt, now);
  EXPECT_EQ(types_of(limits.filter(crash_envelope(), now + 5s)),
            (std::vector<std::string>{"event", "attachment", "session"}));
}

}  // namespace
