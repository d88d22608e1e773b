#pragma once
// The setup hook and the main window's filters.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/filters.hpp"
#include "app/zmq_bridge/zmq_bridge.hpp"
#include "shell/core/app.hpp"
#include "shell/core/url.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace zorvane_ui {

// Starts the bridge, then opens the main window from the first window entry with its two
// filters. A broken bridge mutex, a bridge that cannot start and a configuration without a
// window entry are fatal (shell::FatalError); window errors are returned.
std::expected<void, std::string> setup_app(shell::App& app,
                                           std::shared_ptr<zmq_bridge::BridgeCell> bridge);

}  // namespace zorvane_ui
