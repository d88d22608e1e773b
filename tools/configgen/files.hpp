#pragma once

#include <filesystem>
#include <string>

namespace configgen {

std::string read_bytes(const std::filesystem::path& path);

// Writes only when the content changed, so an unchanged table does not rebuild its library.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace configgen
