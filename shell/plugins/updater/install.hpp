#pragma once
// Installation: the new executable is written beside the old one, without a name until it is
// complete, and renamed over it; then the program starts again from it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace shell::plugins::updater {

std::filesystem::path running_executable();

// Whether `replace_file` could write its copy beside `target`: its error text when not.
std::expected<void, std::string> check_installable(const std::filesystem::path& target);

// Writes the first `size` bytes of the open file `source` beside `target`, then renames the
// copy over it. Where the filesystem allows, the copy has no name until it is complete, so an
// interrupted install leaves nothing behind.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, int source,
                                              std::uint64_t size);

// Removes the copies that interrupted installs left beside `target` (named ones: where the
// filesystem has no unnamed files, and from earlier versions): this user's plain files under
// the copies' name that no install holds.
void remove_stale_copies(const std::filesystem::path& target);

// This process's children (zombies included) as the kernel lists them; nothing when it does
// not list them.
using ChildLister = std::function<std::optional<std::vector<pid_t>>()>;
std::optional<std::vector<pid_t>> list_children();

// Ends the children that `list` gives (SIGTERM, then SIGKILL after a bounded wait) and reaps
// them, in rounds while new ones appear. Each is held by a pidfd and signalled only while it is
// still this process's child: a pid that another waiter reaped and the system gave to another
// process is never signalled. When the children cannot be listed, says so once on standard
// error and ends none.
void end_children(const ChildLister& list);

// Replaces this process with `installed`, given this process's own arguments: first every child
// of this process is ended (SIGTERM, then SIGKILL after a bounded wait) and reaped, and only the
// standard three descriptors stay open across the exec. Never returns: when the exec fails, the
// process ends with exit code 1.
[[noreturn]] void exec_installed(const std::filesystem::path& installed);

}  // namespace shell::plugins::updater
