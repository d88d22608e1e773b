#pragma once
// The JSON forms of positions, sizes and monitors in answers: {x, y}, {width, height} and
// {name, position, size, workArea: {position, size}, scaleFactor}, all in physical pixels.

#include <nlohmann/json.hpp>

#include "shell/core/window_host.hpp"

namespace shell::plugins {

inline nlohmann::json to_json(const PhysicalPosition& p) {
  return {{"x", p.x}, {"y", p.y}};
}

inline nlohmann::json to_json(const PhysicalSize& s) {
  return {{"width", s.width}, {"height", s.height}};
}

inline nlohmann::json to_json(const MonitorInfo& m) {
  nlohmann::json out;
  out["name"] = m.name ? nlohmann::json(*m.name) : nlohmann::json();
  out["position"] = to_json(m.position);
  out["size"] = to_json(m.size);
  out["workArea"] = {{"position", to_json(m.work_position)}, {"size", to_json(m.work_size)}};
  out["scaleFactor"] = m.scale_factor;
  return out;
}

inline nlohmann::json to_json(const std::optional<MonitorInfo>& m) {
  return m ? to_json(*m) : nlohmann::json();
}

}  // namespace shell::plugins
