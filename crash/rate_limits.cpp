/*
 * Turns the service's answers into per-category deadlines on a steady clock and applies them to
 * outgoing envelopes. update parses either the rate-limit header or a 429's Retry-After and passes
 * each deadline to hold, which only ever lengthens a category's deadline. is_limited and filter
 * read those deadlines, while holds and adopt turn them into remaining milliseconds and back so
 * that another process can take them over. The empty category stands for every category.
 */
#include "crash/rate_limits.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace crash {

namespace {

// Used for a 429 whose Retry-After is absent or cannot be read as seconds or a date.
constexpr std::chrono::seconds kDefaultRetryAfter{60};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Always gives at least one piece and keeps empty ones: "a,,b" gives "a", "", "b". So fields[0] in
// update always exists.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Seconds as the protocol writes them ("60", "2.5"); nothing for anything else.
std::optional<double> parse_seconds(std::string_view text) {
  text = trim(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text, infinities, NaN and negatives are refused, so "1s" and "-5" give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0)
    return std::nullopt;
  return value;
}

RateLimits::Clock::duration seconds_from(double value) {
  // Whole seconds, rounded up, and never more than a day.
  const double capped = std::min(std::ceil(value), 86400.0);
  // For example, 2.5 becomes 3 s and 1e9 becomes 86400 s. The cap also keeps the cast to long long
  // in range.
  return std::chrono::seconds(static_cast<long long>(capped));
}

}  // namespace

std::string_view RateLimits::category_of(std::string_view item_type) {
  static const std::map<std::string_view, std::string_view> categories = {
      {"event", "error"},
      {"transaction", "transaction"},
      {"session", "session"},
      {"sessions", "session"},
      {"attachment", "attachment"},
      {"client_report", "internal"},
      {"profile", "profile"},
      {"replay_event", "replay"},
      {"replay_recording", "replay"},
      {"replay_video", "replay"},
      {"check_in", "monitor"},
      {"feedback", "feedback"},
      {"statsd", "metric_bucket"},
      {"span", "span"},
      {"log", "log_item"},
  };
  const auto it = categories.find(item_type);
  // An unknown item type falls into "default", which is held back only by that name or by the
  // all-category hold.
  return it == categories.end() ? "default" : it->second;
}

void RateLimits::hold(const std::string& category, Clock::time_point until) {
  // A new entry starts at the clock's epoch, so max takes the new time. A later, shorter hold
  // never cuts an existing one short.
  auto& slot = until_[category];
  slot = std::max(slot, until);
}

void RateLimits::update(long status, const std::optional<std::string>& retry_after,
                        const std::optional<std::string>& rate_limits, Clock::time_point now,
                        std::chrono::system_clock::time_point wall_now) {
  if (rate_limits && !trim(*rate_limits).empty()) {
    // <retry_after>:<categories>:<scope>:<reason>:<namespaces>, groups separated by ",";
    // categories separated by ";", none meaning all of them.
    for (std::string_view group : split(*rate_limits, ',')) {
      group = trim(group);
      if (group.empty()) continue;
      const auto fields = split(group, ':');
      // A group whose seconds cannot be read is skipped whole. For example,
      // "60:error;transaction:key" holds error and transaction for 60 s from now.
      const auto seconds = parse_seconds(fields[0]);
      if (!seconds) continue;
      const auto until = now + seconds_from(*seconds);
      const std::string_view categories = fields.size() > 1 ? trim(fields[1]) : "";
      // A missing or empty categories field, as in "30::org", holds every category.
      if (categories.empty()) {
        hold("", until);
        continue;
      }
      for (std::string_view category : split(categories, ';')) {
        category = trim(category);
        if (!category.empty()) hold(std::string(category), until);
      }
    }
    // Once the header has any text, the status and Retry-After are ignored, even when no group
    // could be read.
    return;
  }
  // Without the header, only a 429 holds anything back.
  if (status != 429) return;
  Clock::duration wait = kDefaultRetryAfter;
  if (retry_after) {
    if (const auto seconds = parse_seconds(*retry_after)) {
      wait = seconds_from(*seconds);
    } else {
      // An HTTP date.
      const std::string text(trim(*retry_after));
      const time_t when = curl_getdate(text.c_str(), nullptr);
      if (when != -1) {
        const auto left = std::chrono::system_clock::from_time_t(when) - wall_now;
        // A past date gives a zero wait, and that hold limits nothing because is_limited needs a
        // deadline strictly after now. When curl_getdate fails, the 60 s default stays.
        wait = std::clamp<Clock::duration>(std::chrono::duration_cast<Clock::duration>(left),
                                           Clock::duration::zero(), std::chrono::hours(24));
      }
    }
  }
  hold("", now + wait);
}

RateLimitHolds RateLimits::holds(Clock::time_point now) const {
  RateLimitHolds out;
  for (const auto& [category, until] : until_) {
    // Rounded up, so that the receiver never lets anything out before we would.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (left.count() > 0) out[category] = left;
  }
  return out;
}

void RateLimits::adopt(const RateLimitHolds& holds, Clock::time_point now) {
  for (const auto& [category, left] : holds) {
    if (left.count() <= 0) continue;
    // A handed-over hold is capped at a day, like local ones, and hold keeps whichever deadline is
    // longer.
    hold(category, now + std::min<std::chrono::milliseconds>(left, std::chrono::hours(24)));
  }
}

bool RateLimits::is_limited(std::string_view category, Clock::time_point now) const {
  const auto all = until_.find(std::string_view{});
  // The transparent comparator lets an empty view find the "" entry.
  if (all != until_.end() && all->second > now) return true;
  const auto it = until_.find(category);
  return it != until_.end() && it->second > now;
}

std::optional<Envelope> RateLimits::filter(Envelope envelope, Clock::time_point now) const {
  bool event_dropped = false;
  // This first pass decides about events before any item is erased, so attachments go with a
  // dropped event whether they come before or after it.
  for (const auto& item : envelope.items)
    if (item.type() == "event" && is_limited("error", now)) event_dropped = true;
  std::erase_if(envelope.items, [&](const EnvelopeItem& item) {
    const auto type = item.type();
    if (event_dropped && type == "attachment") return true;
    return is_limited(category_of(type), now);
  });
  if (envelope.items.empty()) return std::nullopt;
  return envelope;
}

}  // namespace crash
