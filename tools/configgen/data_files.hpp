#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shell/core/acl_resolver.hpp"
#include "tools/configgen/data.hpp"

namespace configgen {

// The application configuration; `endpoint` and `pubkey` replace the updater's when given.
void load_config(const std::filesystem::path& path, Data& d,
                 const std::optional<std::string>& endpoint,
                 const std::optional<std::string>& pubkey);

void load_package(const std::filesystem::path& path, Data& d);

void load_manifest(const std::filesystem::path& path, Data& d);

// The rules every manifest keeps, checked once all are loaded.
void check_manifests(const Data& d);

shell::acl::GrantDescription load_grants(const std::filesystem::path& path, const Data& d);

}  // namespace configgen
