/*
 * Reads the package JSON file into Data, checking each field and calling fail on the first bad
 * one.
 */
#include <filesystem>

#include <regex>

#include "shell/core/format.hpp"
#include "tools/configgen/data_files.hpp"
#include "tools/configgen/failure.hpp"

namespace fs = std::filesystem;
using shell::format;

namespace configgen {

void load_package(const fs::path& path, Data& d) {
  const std::string file = path.string();
  Json p = read_json(path);
  // Any key outside these four is rejected before any field is read.
  only_keys(file, p, "the package", {"name", "version", "authors", "description"});
  d.package_name = text(file, p, "name", "the package");
  // regex_match must cover the whole name: "my-pkg_2" passes, but "1x" and "Ab" fail.
  if (!std::regex_match(d.package_name, std::regex("[a-z][a-z0-9_-]*")))
    fail(file, format("package name \"{}\" is not a valid name", d.package_name));
  d.package_version = text(file, p, "version", "the package");
  // The parse only validates; the raw version text stays stored as written.
  if (auto v = shell::SemVer::parse(d.package_version); !v) fail(file, v.error());
  d.authors = text(file, p, "authors", "the package");
  d.description = text(file, p, "description", "the package");
  if (d.description.find('\n') != std::string::npos) fail(file, "the description must be one line");
}

}  // namespace configgen
