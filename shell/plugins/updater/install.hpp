#pragma once
// Installation: the new executable is written beside the old one and renamed over it, then
// the program starts again from it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace shell::plugins::updater {

std::filesystem::path running_executable();

// Writes the first `size` bytes of the open file `source` beside `target`, then renames the
// copy over it.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, int source,
                                              std::uint64_t size);

// Replaces this process with `installed`, given this process's own arguments: first every child
// of this process is ended (SIGTERM, then SIGKILL after a bounded wait) and reaped, and only the
// standard three descriptors stay open across the exec. Never returns: when the exec fails, the
// process ends with exit code 1.
[[noreturn]] void exec_installed(const std::filesystem::path& installed);

}  // namespace shell::plugins::updater
