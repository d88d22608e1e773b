#pragma once
// Every bound the HTTP clients (the page's fetches, the sign-in, the updater) put on what they
// read from outside and on how long they wait. Each is far beyond what a real deployment meets;
// the comment says why it is as large as it is.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace shell::http_limits {

using namespace std::chrono_literals;

// A transfer that moves less than one byte a second for this long ends (a server that accepts
// and never answers, or stops halfway). A paused transfer (the page has not read) is not judged.
inline constexpr std::chrono::seconds kStallTimeout = 60s;

// Page fetches.
// Body bytes held for the page before its transfer pauses: four of its 1 MiB reads ahead.
inline constexpr std::size_t kFetchBufferedBytes = std::size_t{4} << 20;
// Bodies held open for the page at once; the page reads one document at a time. When a new one
// comes the least recently read goes (a body the page never reads does not stay until exit).
inline constexpr std::size_t kFetchOpenBodies = 32;
// A response head (status line and header lines, interim heads included): real ones are a few KiB.
inline constexpr std::size_t kFetchHeadBytes = std::size_t{256} << 10;
// One response body in all: attachments are documents of a few MiB; an endless body fails here
// instead of growing without end in the page that reads it.
inline constexpr std::uint64_t kFetchBodyBytes = std::uint64_t{1} << 30;
// Requests made and not yet sent; the oldest goes when a new one comes.
inline constexpr std::size_t kFetchWaitingRequests = 64;
// Connect time-out (TLS handshake included) when the page names none.
inline constexpr std::chrono::seconds kFetchConnectTimeout = 30s;

// Sign-in.
// The answer holds two tokens of a few KiB each.
inline constexpr std::size_t kLoginAnswerBytes = std::size_t{1} << 20;
// What an error body adds to the refusal text; API error bodies are a line of JSON.
inline constexpr std::size_t kLoginErrorBodyBytes = std::size_t{64} << 10;
inline constexpr std::chrono::seconds kLoginConnectTimeout = 15s;
// The whole sign-in: the candidate waits on "Signing in..." no longer than this.
inline constexpr std::chrono::seconds kLoginTimeout = 60s;

// Updater.
// A package is the program itself, tens of MiB.
inline constexpr std::uint64_t kUpdatePackageBytes = std::uint64_t{1} << 30;
// A legacy minisign signature covers the package itself, which must then be read into memory
// to be verified; current signatures cover its hash and stream.
inline constexpr std::uint64_t kLegacySignedPackageBytes = std::uint64_t{64} << 20;
// The feed is a small JSON object with release notes.
inline constexpr std::size_t kUpdateFeedBytes = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kUpdateFeedTimeout = 60s;
inline constexpr std::chrono::seconds kUpdateConnectTimeout = 30s;

}  // namespace shell::http_limits
