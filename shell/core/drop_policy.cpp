/*
 * Refuses a drop only when drag-and-drop is off, the drag began outside this process and offers
 * "text/uri-list".
 */
#include "shell/core/drop_policy.hpp"

#include <algorithm>

namespace shell {

bool refuse_external_drop(bool has_source_widget, std::span<const std::string_view> offered_targets,
                          bool drag_drop_enabled) {
  if (drag_drop_enabled || has_source_widget) return false;
  return std::ranges::find(offered_targets, std::string_view("text/uri-list")) !=
         offered_targets.end();
}

}  // namespace shell
