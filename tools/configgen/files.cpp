/*
 * Reads files whole as bytes and writes generated files only when their content differs. A write
 * goes to a ".tmp" file beside the target, which is then renamed over it.
 */
#include "tools/configgen/files.hpp"

#include <fstream>
#include <sstream>

#include "tools/configgen/failure.hpp"

namespace fs = std::filesystem;

namespace configgen {

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path.string(), "cannot be read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == content) return;
  }
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Checked inside the block, before the stream closes; a failing fs::rename throws
    // filesystem_error instead, which the program reports as a std::exception.
    if (!out) fail(path.string(), "cannot be written");
  }
  fs::rename(tmp, path);
}

}  // namespace configgen
