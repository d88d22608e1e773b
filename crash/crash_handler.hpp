#pragma once
// The crash handler's side of the main process, as the link thread drives it. The handler's state
// stays in static storage behind these calls, which are plain atomic stores and loads.

#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace crash::crash_handler {

// Installs the handler for this process: from now on its crashes are reported.
void arm();
// Removes the handler and forgets the reporter and the link.
void disarm();

// Where the reporter just started listens, for a crash that comes before the link is made.
void publish_reporter_address(const sockaddr_un& addr, pid_t pid);
// Whether a reporter runs or is being started (a crash waits for its link).
void set_reporter_expected(bool expected);
// Makes the connected socket `fd` the link a crash asks for its dump on: it is moved onto the
// handler's fixed descriptor, which is given back (-1 when that fails; `fd` is closed either
// way). The caller uses that descriptor as the link and never closes it.
int take_link(int fd);
// Ends the link: an unconnected socket takes its place on the fixed descriptor, so that number
// never becomes free for another file while a crash may still read it.
void drop_link();
// What a new link needs first; sent by a crash that connects on its own.
void publish_replay(const std::string& session, const std::string& limits);
// A crash is being (or has been) reported.
bool crash_in_progress();

}  // namespace crash::crash_handler
