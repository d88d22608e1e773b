#pragma once
// "sentry": the page's crash reports reach the native crash-report client. It injects the
// browser script into every page and answers "envelope" (sent through the client's transport)
// and "breadcrumb" (added to the process-wide scope, so native reports carry it too).

#include <memory>
#include <string>
#include <string_view>

#include "crash/hub.hpp"
#include "shell/core/plugin.hpp"

namespace shell::plugins {

struct SentryPluginOptions {
  bool inject_script = true;
  bool debug = false;  // the browser client's own debug output
};

// The browser script with its "__DEBUG__" placeholder replaced.
std::string sentry_page_script(bool debug);

std::unique_ptr<Plugin> sentry_plugin(std::shared_ptr<crash::Client> client,
                                      SentryPluginOptions options = {});

}  // namespace shell::plugins
