/*
 * Decides which URLs the main window may load, filters download events, and quotes text for debug
 * messages.
 */
#include "app/filters.hpp"

#include <cstdio>

namespace zorvane_ui {

bool navigation_filter(const shell::Url& url) {
  if (url.scheme() == kAppScheme) return true;
  const std::string& host = url.host();
  if (host.empty()) return false;
  return host == kAppHost || host == "localhost";
}

bool download_filter(std::string_view /*webview_label*/, shell::DownloadEvent& event) {
  return event.kind == shell::DownloadEvent::Kind::finished;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace zorvane_ui
