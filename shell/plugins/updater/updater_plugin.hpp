#pragma once
// "updater": looks for a newer version in the update feed, downloads its package for this
// platform, verifies its minisign signature and installs it. On Linux the package is the new
// executable: it replaces the running one atomically, then the program starts again from it.
//
// Commands (wire shapes in ui/src/ipc/wire.ts):
//   check {}                              -> null, or {rid, currentVersion, version, date, body,
//                                            rawJson}
//   download {onEvent, rid}               -> null once the package is downloaded and verified
//   install {rid}                         -> null once a downloaded package is installed
//   download_and_install {onEvent, rid}   -> both in turn, then the relaunch; refused before the
//                                            download when the copy could not be written
// Progress goes to the page's callback `onEvent`: {"event":"Started","data":{"contentLength"}},
// {"event":"Progress","data":{"chunkLength"}} for each chunk, {"event":"Finished"}.
// A signature that names another key is refused before the package is fetched. The package
// streams to a private temporary file without a name (nothing stays on disk however the process
// ends) with a size bound, is verified from there and goes once refused or installed, or once its
// installation failed. The relaunch ends this process's children and starts the new image with
// only the standard descriptors. At start-up, copies that interrupted installs left beside the
// target are removed.
//
// The feed is the static JSON form {"version", "notes", "pub_date", "platforms": {"<os>-<arch>":
// {"signature", "url"}}}; status 204 means there is no update. A version that is not newer than
// the running one is never offered.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/http_limits.hpp"
#include "shell/core/ipc.hpp"
#include "shell/core/plugin.hpp"
#include "shell/core/semver.hpp"

namespace shell::plugins {

struct UpdaterOptions {
  // Unset: from the configuration, plugins.updater.endpoints[0] and plugins.updater.pubkey.
  std::optional<std::string> endpoint;
  std::optional<std::string> pubkey;  // minisign public-key file text, or its base64
  // Unset: the package version of the application.
  std::optional<SemVer> current_version;
  // The feed's platform key, "linux-x86_64" on this platform.
  std::string target;
  // Trust anchors (a PEM bundle) used instead of the system's. Only tests set it.
  std::optional<std::string> ca_file;
  // Accept an http:// feed and package on a loopback host. Only the test program sets it.
  bool allow_loopback_http = false;
  // The file the package replaces. Unset: the running executable (/proc/self/exe).
  std::optional<std::filesystem::path> install_path;
  // Starts the program again after an installation. Unset: on the main thread, this process's
  // children are ended and reaped, then the installed file replaces this process image (execv)
  // with the same arguments.
  std::function<void(const std::filesystem::path& installed)> relaunch;
  // Runs on the main thread right before the default relaunch ends this process's children:
  // whatever must end with this image (the crash-report run and its reporter) ends here, so
  // that nothing starts a successor of what is about to be ended.
  std::function<void()> before_relaunch;
  // Delivers one progress message (JSON text) to a page callback id of the web view that asked.
  // Unset: evaluated in that web view through the application's ordered queue.
  std::function<void(const IpcCaller& caller, std::uint64_t callback, std::string message)> channel;
  // Where a downloaded package waits, in a private folder of its own. Unset: the temporary
  // directory.
  std::filesystem::path temp_dir;
  // Bounds; tests lower them to reach them quickly.
  std::uint64_t max_package_bytes = http_limits::kUpdatePackageBytes;
  std::uint64_t max_legacy_signed_bytes = http_limits::kLegacySignedPackageBytes;
};

// This platform's feed key ("linux-x86_64").
std::string update_target();

// The program's options. The test program reads ZORVANE_TEST_UPDATE_ENDPOINT (another feed; an
// http:// one only on a loopback host), ZORVANE_TEST_CA_FILE (trust anchors),
// ZORVANE_TEST_UPDATE_TARGET (the file an installation replaces and relaunches instead of the
// running executable) and ZORVANE_TEST_UPDATE_PUBKEY (the key packages are signed with); the
// release program reads nothing.
UpdaterOptions default_updater_options();

std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options = default_updater_options());

}  // namespace shell::plugins
