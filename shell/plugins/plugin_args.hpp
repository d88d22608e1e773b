#pragma once
// Reading a plug-in command's argument object: a missing or mistyped member answers the call
// with an error naming the member and the command.

#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "shell/core/format.hpp"
#include "shell/core/ipc.hpp"

namespace shell::plugins {

inline void reject_arg(PluginCall& call, std::string_view name, std::string_view why) {
  call.reply.reject(format("invalid args `{}` for command `{}`: {}", name, call.key, why));
}

// A required member, or nullopt once the call has been answered with the error.
template <class T>
std::optional<T> arg(PluginCall& call, const char* name) {
  if (!call.args.is_object() || !call.args.contains(name)) {
    reject_arg(call, name, "missing");
    return std::nullopt;
  }
  const nlohmann::json& value = call.args.at(name);
  // The library would convert -1 or 2.5 into an unsigned or an integer without a word.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    bool fits = std::is_unsigned_v<T> ? value.is_number_unsigned() : value.is_number_integer();
    if (!fits) {
      reject_arg(call, name, "wrong type");
      return std::nullopt;
    }
  }
  try {
    return value.get<T>();
  } catch (const std::exception&) {
    reject_arg(call, name, "wrong type");
    return std::nullopt;
  }
}

// An optional member: absent or null gives `fallback`; a mistyped one answers the error and
// gives nullopt.
template <class T>
std::optional<T> optional_arg(PluginCall& call, const char* name, T fallback) {
  if (!call.args.is_object() || !call.args.contains(name) || call.args.at(name).is_null())
    return fallback;
  return arg<T>(call, name);
}

}  // namespace shell::plugins
