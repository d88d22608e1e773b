/*
 * Decides from the native side's description of a caller whether it may run a command. check
 * refuses any web view that is not its window's own or shows a non-local page, then lets a
 * matching deny grant win, and otherwise answers with the first matching allow grant and its
 * scope. check_own applies the same gate to the program's own commands, fixed to the main window.
 */
#include "shell/core/command_authority.hpp"

#include <algorithm>

#include "shell/core/format.hpp"

namespace shell {

CommandAuthority::CommandAuthority(acl::ManifestTable manifests, acl::ResolvedTable resolved,
                                   Options options)
    : manifests_(std::move(manifests)), resolved_(std::move(resolved)), options_(options) {}

std::string CommandAuthority::refusal(std::string_view key) {
  return format("Command {} not allowed by ACL", key);
}

bool CommandAuthority::is_local_origin(std::string_view origin) const {
  return origin == kAppOrigin || (options_.development && origin == kDevServerOrigin);
}

// A local grant needs a local caller, and any other grant needs a non-local caller whose origin
// matches one of its remote-URL globs. Then the window label must match a window glob or the
// web-view label a web-view glob; empty lists match nothing.
bool CommandAuthority::grant_matches(const acl::CommandGrant& grant, const Caller& caller,
                                     bool local) const {
  if (grant.context.local) {
    if (!local) return false;
  } else {
    auto by_url = [&](const Glob& g) { return g.matches(caller.origin); };
    if (local ||
        std::none_of(grant.context.remote_urls.begin(), grant.context.remote_urls.end(), by_url))
      return false;
  }
  auto window = [&](const Glob& g) { return g.matches(caller.window_label); };
  auto webview = [&](const Glob& g) { return g.matches(caller.webview_label); };
  return std::any_of(grant.windows.begin(), grant.windows.end(), window) ||
         std::any_of(grant.webviews.begin(), grant.webviews.end(), webview);
}

std::expected<CommandAccess, std::string> CommandAuthority::check(std::string_view key,
                                                                  const Caller& caller) const {
  // Child web views never get an answer, whatever their window or page.
  if (caller.window_label.empty() || caller.webview_label != caller.window_label)
    return std::unexpected(refusal(key));
  bool local = is_local_origin(caller.origin);
  if (!local) return std::unexpected(refusal(key));
  // Deny grants come first, so one matching deny refuses even when an allow grant also matches.
  if (auto denied = resolved_.denied.find(key); denied != resolved_.denied.end())
    for (const auto& grant : denied->second)
      if (grant_matches(grant, caller, local)) return std::unexpected(refusal(key));
  auto allowed = resolved_.allowed.find(key);
  if (allowed == resolved_.allowed.end()) return std::unexpected(refusal(key));
  // Grants are tried in table order, and the first that matches is the answer.
  for (const auto& grant : allowed->second) {
    if (!grant_matches(grant, caller, local)) continue;
    CommandAccess access{&grant, nullptr};
    if (grant.scope_id) {
      auto scope = resolved_.command_scopes.find(*grant.scope_id);
      // A grant naming a scope the table lacks refuses the command instead of answering with a
      // null scope.
      if (scope == resolved_.command_scopes.end()) return std::unexpected(refusal(key));
      access.scope = &scope->second;
    }
    return access;
  }
  return std::unexpected(refusal(key));
}

std::expected<void, std::string> CommandAuthority::check_own(std::string_view name,
                                                             const Caller& caller) const {
  // For example, window "main", web view "main" and origin kAppOrigin passes; the same page in a
  // child web view labelled "preview" is refused.
  if (caller.window_label != "main" || caller.webview_label != "main" ||
      !is_local_origin(caller.origin))
    return std::unexpected(refusal(name));
  return {};
}

}  // namespace shell
