/*
 * Answers the page's "path" commands. The text operations are passed to path_text, and
 * resolve_directory turns a base-directory name into a folder through base_directory. That
 * function asks GLib for the user's folders and builds the application's own ones from the
 * identifier stored by initialize, so initialize must run before any command or those folders are
 * built from an empty identifier. Each argument reader answers the call itself on a bad argument.
 */
#include "shell/plugins/path_plugin.hpp"

#include <glib.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "shell/core/app.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/path_text.hpp"
#include "shell/plugins/plugin_args.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;

// GLib gives null or an empty text when the user has no such folder configured; either becomes an
// error naming the directory as the page asked for it.
std::expected<std::string, std::string> special(GUserDirectory which, std::string_view name) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir || !*dir)
    return std::unexpected(format("the {} directory is not set up for this user", name));
  return std::string(dir);
}

// The folder the running program lies in: its resources are there (or embedded in it).
std::expected<std::string, std::string> executable_folder() {
  // Reading the /proc/self/exe link fails where /proc is missing; passing an error code turns that
  // into an error text instead of an exception.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(format("the program's own path cannot be read: {}", ec.message()));
  return exe.parent_path().string();
}

// Builds base/identifier[/rest]: base "/home/u/.local/share", identifier "app.id" and rest "logs"
// give "/home/u/.local/share/app.id/logs".
std::string under(const char* base, std::string_view identifier, std::string_view rest = {}) {
  std::string out = std::string(base) + "/" + std::string(identifier);
  if (!rest.empty()) out += "/" + std::string(rest);
  return out;
}

class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  void initialize(App& app) override { identifier_ = app.config().identifier; }

  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "resolve_directory") {
      auto directory = arg<std::string>(call, "directory");
      // A failed arg has already rejected the call, so the handler only stops; returning true
      // still marks the command as handled.
      if (!directory) return true;
      auto path = optional_arg<std::string>(call, "path", "");
      if (!path) return true;
      auto base = base_directory(*directory, identifier_);
      if (!base) {
        call.reply.reject(base.error());
      } else {
        // An empty path gives the base folder unchanged; otherwise join puts it under the base and
        // normalises the result, so "icons/a.png" on base "/b" gives "/b/icons/a.png".
        call.reply.resolve(path->empty() ? *base : path_text::join({*base, *path}));
      }
    } else if (command == "join" || command == "resolve") {
      auto paths = arg<std::vector<std::string>>(call, "paths");
      if (!paths) return true;
      if (command == "join") {
        call.reply.resolve(path_text::join(*paths));
      } else {
        std::error_code ec;
        // The current directory is read on every call, before resolve knows whether any part is
        // absolute, and a failure to read it rejects the call.
        auto cwd = std::filesystem::current_path(ec);
        if (ec) {
          call.reply.reject(format("the current directory cannot be read: {}", ec.message()));
        } else {
          call.reply.resolve(path_text::resolve(*paths, cwd.string()));
        }
      }
    } else if (command == "normalize" || command == "dirname" || command == "extname" ||
               command == "basename" || command == "is_absolute") {
      auto path = arg<std::string>(call, "path");
      if (!path) return true;
      if (command == "normalize") {
        call.reply.resolve(path_text::normalize(*path));
      } else if (command == "dirname") {
        call.reply.resolve(path_text::dirname(*path));
      } else if (command == "extname") {
        call.reply.resolve(path_text::extname(*path));
      } else if (command == "is_absolute") {
        call.reply.resolve(path_text::is_absolute(*path));
      } else {
        // Only basename reaches this branch; its ext defaults to "", which basename treats as no
        // suffix to strip.
        auto ext = optional_arg<std::string>(call, "ext", "");
        if (!ext) return true;
        call.reply.resolve(path_text::basename(*path, *ext));
      }
    } else {
      call.reply.reject(not_supported_text(call.key));
    }
    return true;
  }

 private:
  std::string identifier_;
};

}  // namespace

std::expected<std::string, std::string> base_directory(std::string_view directory,
                                                       std::string_view identifier) {
  // Names are tried in order: the plain ones map straight to GLib's folders, while the App ones
  // append the identifier, and AppLog also a logs folder, without creating anything on disk.
  if (directory == "Home") return std::string(g_get_home_dir());
  if (directory == "Temp") return std::string(g_get_tmp_dir());
  if (directory == "Runtime") return std::string(g_get_user_runtime_dir());
  if (directory == "Cache") return std::string(g_get_user_cache_dir());
  if (directory == "Config") return std::string(g_get_user_config_dir());
  if (directory == "Data" || directory == "LocalData") return std::string(g_get_user_data_dir());
  if (directory == "AppCache") return under(g_get_user_cache_dir(), identifier);
  if (directory == "AppConfig") return under(g_get_user_config_dir(), identifier);
  if (directory == "AppData" || directory == "AppLocalData")
    return under(g_get_user_data_dir(), identifier);
  if (directory == "AppLog") return under(g_get_user_data_dir(), identifier, "logs");
  // Built once on first use; a name found here can still fail when the user has no such folder set
  // up.
  static const std::map<std::string_view, GUserDirectory> kSpecial = {
      {"Audio", G_USER_DIRECTORY_MUSIC},        {"Desktop", G_USER_DIRECTORY_DESKTOP},
      {"Document", G_USER_DIRECTORY_DOCUMENTS}, {"Download", G_USER_DIRECTORY_DOWNLOAD},
      {"Picture", G_USER_DIRECTORY_PICTURES},   {"Public", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"Template", G_USER_DIRECTORY_TEMPLATES}, {"Video", G_USER_DIRECTORY_VIDEOS},
  };
  if (auto it = kSpecial.find(directory); it != kSpecial.end())
    return special(it->second, directory);
  if (directory == "Font") return std::string(g_get_user_data_dir()) + "/fonts";
  if (directory == "Executable") return std::string(g_get_home_dir()) + "/.local/bin";
  if (directory == "Resource") return executable_folder();
  return std::unexpected(format("unknown base directory `{}`", directory));
}

std::unique_ptr<Plugin> path_plugin() {
  return std::make_unique<PathPlugin>();
}

}  // namespace shell::plugins
