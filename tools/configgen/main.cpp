// configgen: checks the application's configuration and permission data and writes them out as
// C++ tables (and the Windows version resource). Any fault fails the build with a message that
// names the file and what is wrong.
//
// configgen --config app.json --package package.json --grants main.json
//           --manifest core.json [--manifest ...] --window-icon icon.rgba
//           [--update-endpoint URL] [--update-pubkey BASE64] --out tables.cpp --rc version.rc

#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/core/format.hpp"
#include "tools/configgen/data.hpp"
#include "tools/configgen/data_files.hpp"
#include "tools/configgen/failure.hpp"
#include "tools/configgen/files.hpp"
#include "tools/configgen/rc_writer.hpp"
#include "tools/configgen/table_writer.hpp"

namespace fs = std::filesystem;
using shell::format;

namespace configgen {
namespace {

int run(int argc, char** argv) {
  std::optional<fs::path> config, package, grants, icon, out, rc;
  std::optional<std::string> endpoint, pubkey;
  std::vector<fs::path> manifests;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) fail("configgen", format("option {} needs a value", arg));
    std::string value = argv[++i];
    if (arg == "--config")
      config = value;
    else if (arg == "--package")
      package = value;
    else if (arg == "--grants")
      grants = value;
    else if (arg == "--manifest")
      manifests.push_back(value);
    else if (arg == "--window-icon")
      icon = value;
    else if (arg == "--update-endpoint")
      endpoint = value;
    else if (arg == "--update-pubkey")
      pubkey = value;
    else if (arg == "--out")
      out = value;
    else if (arg == "--rc")
      rc = value;
    else
      fail("configgen", format("unknown option {}", arg));
  }
  if (!config || !package || !grants || !icon || !out || !rc || manifests.empty())
    fail("configgen",
         "usage: configgen --config F --package F --grants F --manifest F... "
         "--window-icon F --out F --rc F [--update-endpoint URL] "
         "[--update-pubkey BASE64]");
  Data d;
  load_config(*config, d, endpoint, pubkey);
  load_package(*package, d);
  for (const auto& m : manifests) load_manifest(m, d);
  check_manifests(d);
  d.icon_rgba = read_bytes(*icon);
  if (d.icon_rgba.size() != std::size_t{kIconSize} * kIconSize * 4)
    fail(icon->string(),
         format("the window icon must be {}x{} RGBA ({} bytes), not {} bytes", kIconSize, kIconSize,
                kIconSize * kIconSize * 4, d.icon_rgba.size()));
  auto description = load_grants(*grants, d);
  auto resolved = shell::acl::resolve(d.manifests, std::span(&description, 1));
  if (!resolved) fail(grants->string(), resolved.error());
  d.resolved = std::move(*resolved);
  write_file(*out, generate_tables(d));
  write_file(*rc, generate_rc(d));
  return 0;
}

}  // namespace
}  // namespace configgen

int main(int argc, char** argv) {
  try {
    return configgen::run(argc, argv);
  } catch (const configgen::Failure& f) {
    std::cerr << "configgen: " << f.message << "\n";
  } catch (const std::exception& e) {
    std::cerr << "configgen: " << e.what() << "\n";
  }
  return 1;
}
