#include "app/setup.hpp"

#include <utility>

#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"
#include "shell/core/test_hooks.hpp"

namespace zorvane_ui {

std::expected<void, std::string> setup_app(shell::App& app,
                                           std::shared_ptr<zmq_bridge::BridgeCell> bridge) {
  {
    auto guard = bridge->lock();  // broken: fatal
    shell::AppHandle handle = app.handle();
    auto started = guard->start(std::move(handle));
    // Thrown while the guard is held, so the bridge mutex stays broken.
    if (!started)
      throw shell::FatalError(
          shell::format("Failed to start ZMQ bridge: {}", debug_quoted(started.error())));
  }

  // The test program can make this step fail: as if there were no window entry, or as a hook
  // that returns an error.
  using shell::test_hooks::forced_failure;
  using shell::test_hooks::Step;
  const auto& windows = app.config().app.windows;
  if (windows.empty() || forced_failure(Step::window_config))
    throw shell::FatalError("no window config");
  if (auto failure = forced_failure(Step::setup)) return std::unexpected(std::move(*failure));

  auto window = shell::gtk::WindowBuilder::from_config(app, windows.front());
  if (!window) return std::unexpected(window.error());
  window->on_navigation(navigation_filter);
  window->on_download(std::make_shared<shell::gtk::DownloadHandler>(download_filter));
  auto built = window->build();
  if (!built) return std::unexpected(built.error());
  return {};
}

}  // namespace zorvane_ui
