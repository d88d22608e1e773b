#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/acl_resolver.hpp"
#include "shell/core/app_config.hpp"
#include "shell/core/semver.hpp"
#include "tools/configgen/json_fields.hpp"

namespace configgen {

constexpr std::uint32_t kIconSize = 256;

// Everything the data files hold once checked, as the writers need it.
struct Data {
  std::string product_name, version, identifier;
  std::vector<shell::WindowConfig> windows;
  std::optional<std::string> csp, dev_csp;
  bool freeze_prototype = false;
  std::optional<std::string> dev_url, frontend_dist;
  std::vector<std::string> icons, external_bin;
  Json plugins;
  std::string package_name, package_version, authors, description;
  shell::SemVer semver;
  std::string icon_rgba;
  shell::acl::ManifestTable manifests;
  std::map<std::string, std::vector<std::string>> commands;  // per manifest, as listed
  shell::acl::ResolvedTable resolved;
};

}  // namespace configgen
