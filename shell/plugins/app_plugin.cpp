#include "shell/plugins/app_plugin.hpp"

#include <map>
#include <set>

#include "shell/core/app.hpp"
#include "shell/core/version.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/plugin_args.hpp"

namespace shell::plugins {

namespace {

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  void initialize(App& app) override {
    app_ = &app;
    version_ = app.context().package_info.version.to_string();
  }

  bool invoke(std::string_view command, PluginCall& call) override {
    const AppContext& context = app_->context();
    if (command == "version") {
      call.reply.resolve(version_);
    } else if (command == "name") {
      call.reply.resolve(context.package_info.name);
    } else if (command == "identifier") {
      call.reply.resolve(context.config.identifier);
    } else if (command == "shell_version") {
      call.reply.resolve(std::string(kShellVersion));
    } else if (command == "bundle_type") {
      // The program runs as built, not from an installed package of a known kind.
      call.reply.resolve(nullptr);
    } else if (command == "register_listener") {
      auto event = arg<std::string>(call, "event");
      if (!event) return true;
      auto handler = arg<std::uint64_t>(call, "handler");
      if (!handler) return true;
      listeners_[call.caller.webview_label][*event].insert(*handler);
      call.reply.resolve(nullptr);
    } else if (command == "remove_listener") {
      auto event = arg<std::string>(call, "event");
      if (!event) return true;
      auto channel = arg<std::uint64_t>(call, "channelId");
      if (!channel) return true;
      auto& by_event = listeners_[call.caller.webview_label];
      auto it = by_event.find(*event);
      if (it == by_event.end() || it->second.erase(*channel) == 0) {
        call.reply.reject(format("no listener {} for the app event `{}`", *channel, *event));
        return true;
      }
      if (it->second.empty()) by_event.erase(it);
      call.reply.resolve(nullptr);
    } else {
      call.reply.reject(not_supported_text(call.key));
    }
    return true;
  }

 private:
  App* app_ = nullptr;
  std::string version_;
  // Page callbacks for the app plug-in's own events, by web view and event. No such event
  // occurs on this platform (they are the mobile system's), so nothing is ever sent to them.
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>>, std::less<>> listeners_;
};

}  // namespace

std::unique_ptr<Plugin> app_plugin() {
  return std::make_unique<AppPlugin>();
}

}  // namespace shell::plugins
