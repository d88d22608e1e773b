/*
 * Reads one window entry of the configuration from JSON by expanding the shared window-key list
 * into one check per key. Each key that is present goes through the Reader for its member's type,
 * which refuses a JSON value of another kind. Every listed key is recorded as it is checked, so
 * any key outside the list can be rejected afterwards. Only the first type error is kept, and it
 * is reported before any unknown key.
 */
#include "shell/core/app_config.hpp"

#include <set>

#include "shell/core/format.hpp"

namespace shell {
namespace {

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static bool read(const OrderedJson& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
};
template <>
struct Reader<double> {
  // Any JSON number, integer or floating, is accepted and converted to double, so "width": 1024
  // reads as 1024.0.
  static bool read(const OrderedJson& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  }
};
template <>
struct Reader<bool> {
  static bool read(const OrderedJson& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
};
// Free-form members take whatever JSON value is given as it stands, so no value of them is ever a
// type error.
template <>
struct Reader<OrderedJson> {
  static bool read(const OrderedJson& v, OrderedJson& out) {
    out = v;
    return true;
  }
};
// An optional member treats JSON null as unset and otherwise reads the inner type: "minWidth":
// null leaves min_width empty, while "minWidth": "a" is a type error.
template <class T>
struct Reader<std::optional<T>> {
  static bool read(const OrderedJson& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!Reader<T>::read(v, value)) return false;
    out = std::move(value);
    return true;
  }
};

}  // namespace

std::expected<WindowConfig, std::string> WindowConfig::from_json(const OrderedJson& value) {
  if (!value.is_object()) return std::unexpected(std::string("a window entry must be an object"));
  WindowConfig w;
  std::set<std::string> known;
  std::string error;
#define SHELL_WINDOW_READ(member, key, type, def)                                           \
  known.insert(key);                                                                        \
  if (error.empty() && value.contains(key) && !Reader<type>::read(value.at(key), w.member)) \
    error = format("window key \"{}\" has a value of the wrong type", key);
  SHELL_WINDOW_KEYS(SHELL_WINDOW_READ)
#undef SHELL_WINDOW_READ
  if (!error.empty()) return std::unexpected(error);
  for (const auto& [key, _] : value.items())
    if (!known.contains(key)) return std::unexpected(format("unknown window key \"{}\"", key));
  return w;
}

}  // namespace shell
