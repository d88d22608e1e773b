/*
 * Helpers every loader uses to read JSON and check fields. Each reports a fault through fail with
 * the file name, so a caller can use what they return without checking it again.
 */
#include "tools/configgen/json_fields.hpp"

#include <fstream>

#include "shell/core/format.hpp"
#include "tools/configgen/failure.hpp"

using shell::format;

namespace configgen {

Json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path.string(), "cannot be read");
  // Parser exceptions become a Failure that carries the parser's message.
  try {
    return Json::parse(in);
  } catch (const std::exception& e) {
    fail(path.string(), format("is not valid JSON: {}", e.what()));
  }
}

void only_keys(const std::string& file, const Json& object, std::string_view where,
               std::initializer_list<std::string_view> keys) {
  // A non-object fails before its keys are scanned; `where` names the object in messages.
  if (!object.is_object()) fail(file, format("{} must be an object", where));
  for (const auto& [key, _] : object.items()) {
    bool known = false;
    for (auto k : keys) known = known || k == key;
    if (!known) fail(file, format("unknown key \"{}\" in {}", key, where));
  }
}

std::string text(const std::string& file, const Json& object, const std::string& key,
                 std::string_view where) {
  // A missing key and a non-text value give the same message.
  if (!object.contains(key) || !object.at(key).is_string())
    fail(file, format("{} needs the text \"{}\"", where, key));
  return object.at(key).get<std::string>();
}

std::vector<std::string> texts(const std::string& file, const Json& value, std::string_view what) {
  // An empty array gives an empty list; a single non-text element fails the whole list.
  if (!value.is_array()) fail(file, format("{} must be an array of texts", what));
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) fail(file, format("{} must be an array of texts", what));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace configgen
