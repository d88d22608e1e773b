#pragma once
// What the web-view back-end asks of a window's navigation and download handlers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/url.hpp"

namespace shell {

// A download as the download handler sees it.
struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url;
  std::optional<std::string> path;  // requested: the destination (may be changed); finished: where
  bool success = false;             // finished only
};

// Answers whether the web view may show `url` (the back-end hands a blob: URL over as the URL of
// its origin).
using NavigationHandler = std::function<bool(const Url& url)>;
// Requested: false cancels the download. Finished: the answer has no effect.
using DownloadHandler = std::function<bool(std::string_view webview_label, DownloadEvent& event)>;

}  // namespace shell
