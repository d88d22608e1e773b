#pragma once
// Installation: the new executable is written beside the old one and renamed over it, then
// the program starts again from it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace shell::plugins::updater {

std::filesystem::path running_executable();

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes);

// Replaces this process with `installed`, given this process's own arguments.
void exec_installed(const std::filesystem::path& installed);

}  // namespace shell::plugins::updater
