#pragma once
// Out-of-process minidump capture. The main process starts a second copy of its executable,
// the reporter, links to it over a local socket, pings it, and installs a crash handler that
// asks the reporter to dump the crashing process. The reporter writes the dump into the crash
// directory and sends it as a fatal event.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crash/hub.hpp"

namespace crash {

inline constexpr std::string_view kReporterArgument = "--crash-reporter-server";

struct MinidumpTimings {
  // The reporter copy's start, until it says it listens. Start-up never waits for it, and on a
  // busy machine loading the image alone takes seconds.
  std::chrono::milliseconds start_timeout{30000};
  // Then connection attempts, every connect_interval.
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds connect_interval{50};
  std::chrono::milliseconds ping_interval{2500};
  std::chrono::milliseconds stale_timeout{5000};
};

// The reporter's socket name when an argument begins with the reporter argument: the text after
// its last "=" (the whole argument when it has none). Nothing for the main process.
std::optional<std::string> reporter_socket_name(int argc, const char* const* argv);

// A fresh folder for one reporter's socket, "<temp dir>/zorvane-link-XXXXXX", made 0700 by this
// user: nobody else can create, replace or reach the socket's path in it.
std::expected<std::filesystem::path, std::string> new_socket_folder(
    const std::filesystem::path& temp_dir);
// "<folder>/temp-socket-<32 lowercase hex digits>"; throws when the random source fails.
std::string new_socket_name(const std::filesystem::path& folder);
// "<temp dir>/Crashes".
std::filesystem::path crash_directory();

// The main process's link to its reporter. Releasing it removes the crash handler, stops the
// pings and closes the link (the reporter then ends).
class MinidumpHandle {
 public:
  MinidumpHandle() = default;
  MinidumpHandle(MinidumpHandle&& other) noexcept;
  MinidumpHandle& operator=(MinidumpHandle&& other) noexcept;
  ~MinidumpHandle();

  pid_t reporter_pid() const;
  void release();
  // Waits until the link to the reporter is made or has failed; true when it is made.
  bool wait_linked(std::chrono::milliseconds timeout) const;

  struct Link;

 private:
  explicit MinidumpHandle(std::unique_ptr<Link> link);
  friend std::expected<MinidumpHandle, std::string> start_minidump_main(std::shared_ptr<Client>,
                                                                        const MinidumpTimings&,
                                                                        void (*)());
  std::unique_ptr<Link> link_;
};

// Main process: starts the reporter copy of /proc/self/exe with exactly one argument
// ("--crash-reporter-server=<socket name>", in a new socket folder), installs the crash handler and
// returns at once; the link to the reporter is made on a thread as soon as the reporter says it
// listens (within the start time-out; then connection attempts for up to the connect time-out; the
// socket folder is removed then), and the client's tracked run and the transport's rate limits are
// relayed to the reporter over it. A crash before the link is made connects from the handler
// itself. That thread also watches the reporter: when it ends, or never links, it is reaped and
// another one started and linked (a few times per run, a line on standard error each time, and one
// when capture is off for good). `after_reporter_spawned` runs once the first reporter is started
// and the handler installed. Throws shell::FatalError("failed to spawn thread") when that thread
// cannot start, and the random source's error when the socket name cannot be made.
std::expected<MinidumpHandle, std::string> start_minidump_main(
    std::shared_ptr<Client> client, const MinidumpTimings& timings = {},
    void (*after_reporter_spawned)() = nullptr);

// Connects to the reporter listening at `socket_name` and checks the peer: the process
// `reporter`, running as this user. Gives the connected socket.
std::expected<int, std::string> connect_to_reporter(const std::string& socket_name, pid_t reporter);

// Reporter: waits for its parent's link as long as the parent lives, then serves it until the
// link ends (or the parent is gone while a child of it keeps the link open); a parent that is
// silent but alive is waited for. Returns an error only when the socket cannot be served;
// otherwise returns nothing once the link has ended (the caller then ends the process).
std::expected<void, std::string> run_minidump_reporter(const std::string& socket_name,
                                                       const MinidumpTimings& timings = {});

}  // namespace crash
