/*
 * Declares the JSON reading and field checks shared by the configgen loaders. Json is the ordered
 * JSON type, so object members keep their file order, which the updater check and cpp_json rely
 * on.
 */
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app_config.hpp"

namespace configgen {

using Json = shell::OrderedJson;

Json read_json(const std::filesystem::path& path);

// Fails on any key of `object` not in `keys`.
void only_keys(const std::string& file, const Json& object, std::string_view where,
               std::initializer_list<std::string_view> keys);

std::string text(const std::string& file, const Json& object, const std::string& key,
                 std::string_view where);

std::vector<std::string> texts(const std::string& file, const Json& value, std::string_view what);

}  // namespace configgen
