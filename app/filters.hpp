#pragma once
// The main window's navigation and download filters, and the quoting of start-up messages.

#include <string>
#include <string_view>

#include "shell/core/navigation.hpp"
#include "shell/core/url.hpp"

namespace zorvane_ui {

// The app-content scheme, and the host form of it that a Windows back-end serves under.
inline constexpr std::string_view kAppScheme = "zorui";
inline constexpr std::string_view kAppHost = "zorui.localhost";

// The main window shows only the app's own pages and pages of the host "localhost": exact byte
// comparisons of scheme and host, no look at port, path or query.
bool navigation_filter(const shell::Url& url);

// Refuses every download; a finished notice is acknowledged.
bool download_filter(std::string_view webview_label, shell::DownloadEvent& event);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace zorvane_ui
