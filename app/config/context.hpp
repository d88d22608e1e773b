#pragma once
// The application context of this program, built from the generated configuration tables.

#include "shell/core/app_context.hpp"

namespace zorvane_ui::config {

// Whether this is a development build (pages of the development server count as the app's own).
#if defined(ZORVANE_DEVELOPMENT) && ZORVANE_DEVELOPMENT
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

// Builds the context: configuration, package information, the default window icon, the
// command-permission authority (manifests and resolved table) and the assets, moved in.
// A fixed text that does not parse throws shell::FatalError.
shell::AppContext build_app_context(shell::EmbeddedAssets assets);

// The body of the context thread: build_app_context's result is the thread's result.
shell::AppContext create_app_context(shell::EmbeddedAssets assets);

// The manifest table and the resolved permission table as compiled in.
shell::acl::ManifestTable manifest_table();
shell::acl::ResolvedTable resolved_table();

}  // namespace zorvane_ui::config
