#include "shell/gtk/private_folders.hpp"

#include <ftw.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "shell/core/format.hpp"

namespace shell::gtk {

namespace {

// Descriptors nftw may hold open at once while it walks.
constexpr int kOpenFolders = 16;

int narrow_entry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN || st->st_uid != geteuid()) return 0;
  if (S_ISDIR(st->st_mode)) {
    if ((st->st_mode & 07777) != 0700) ::chmod(path, 0700);
  } else if (S_ISREG(st->st_mode) && (st->st_mode & 07077) != 0) {
    ::chmod(path, st->st_mode & 0700);
  }
  return 0;  // keep walking whatever one entry did
}

// Where `folder` leads once every link on the way is followed; `folder` itself when it cannot
// be resolved.
std::string resolved(const std::string& folder) {
  char real[PATH_MAX];
  return ::realpath(folder.c_str(), real) ? std::string(real) : folder;
}

}  // namespace

std::expected<void, std::string> make_private_folder(const std::string& folder,
                                                     std::string_view what) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Not there yet (a dangling link stays one: nothing is made where it points).
    g_mkdir_with_parents(folder.c_str(), 0700);
    if (::stat(folder.c_str(), &st) != 0)
      return std::unexpected(
          format("the {} folder {} cannot be made: {}", what, folder, std::strerror(errno)));
  }
  const std::string real = resolved(folder);
  if (st.st_uid != ::geteuid()) {
    const std::string via = real == folder ? std::string() : format(" ({} after links)", real);
    return std::unexpected(format(
        "the {} folder {}{} belongs to user {}, not to this user ({}); its owner could read or "
        "replace the cookies and page storage kept there, so it is not used",
        what, folder, via, st.st_uid, ::geteuid()));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  ::nftw(real.c_str(), &narrow_entry, kOpenFolders, FTW_PHYS);
  return {};
}

}  // namespace shell::gtk
