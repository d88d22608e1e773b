#pragma once
// The command-permission check. The native side describes the caller (window label, web-view
// label, origin of the page in that web view); nothing the page sends takes part in it except
// the command key.

#include <expected>
#include <string>
#include <string_view>

#include "shell/core/acl.hpp"

namespace shell {

// The origin of the application's own pages: the app-content scheme served by the GTK back-end,
// or, on Windows, the host form a WebView2 back-end serves them under. Only the current
// platform's form counts, so a page that some local server answers for "zorui.localhost" is
// never taken for the app on Linux.
#ifdef _WIN32
inline constexpr std::string_view kAppOrigin = "http://zorui.localhost";
#else
inline constexpr std::string_view kAppOrigin = "zorui://localhost";
#endif
// The front-end's development server; its pages count as the app's own in a development build.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:5173";

struct Caller {
  std::string_view window_label;   // the window the calling web view belongs to
  std::string_view webview_label;  // the calling web view; equals the window label for its own
  std::string_view origin;         // "scheme://host[:port]" of the page's main-frame URL
};

struct CommandAccess {
  const acl::CommandGrant* grant = nullptr;  // the first grant that matched
  const acl::CommandScope* scope = nullptr;  // its command scope, or null when it has none
};

class CommandAuthority {
 public:
  struct Options {
    bool development = false;  // development build: the dev-server origin is local too
  };

  CommandAuthority(acl::ManifestTable manifests, acl::ResolvedTable resolved, Options options);

  // A "plugin:" command key: its grant and scope, or "Command {key} not allowed by ACL" with the
  // key as sent. Only the window's own web view with a local page is ever answered.
  std::expected<CommandAccess, std::string> check(std::string_view key, const Caller& caller) const;

  // The same gate for the program's own commands, which have no table entry: the main window's
  // own web view with a local page; otherwise the refusal text with `name`.
  std::expected<void, std::string> check_own(std::string_view name, const Caller& caller) const;

  // Exact comparison with the app's origin (and the dev-server origin in a development build).
  bool is_local_origin(std::string_view origin) const;

  static std::string refusal(std::string_view key);

  const acl::ManifestTable& manifests() const { return manifests_; }
  const acl::ResolvedTable& resolved() const { return resolved_; }
  bool development() const { return options_.development; }

 private:
  bool grant_matches(const acl::CommandGrant& grant, const Caller& caller, bool local) const;

  acl::ManifestTable manifests_;
  acl::ResolvedTable resolved_;
  Options options_;
};

}  // namespace shell
