#pragma once
// Which drags onto a web view are refused when the window's drag-and-drop setting is off: only
// files dragged in from another application. Drags inside the page keep working.

#include <span>
#include <string_view>

namespace shell {

// `has_source_widget`: the drag started in this process. `offered_targets`: the data types the
// drag offers ("text/uri-list" carries files).
bool refuse_external_drop(bool has_source_widget, std::span<const std::string_view> offered_targets,
                          bool drag_drop_enabled);

}  // namespace shell
