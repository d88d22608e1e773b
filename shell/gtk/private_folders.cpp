#include "shell/gtk/private_folders.hpp"

#include <ftw.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

void keep_new_files_private() {
  ::umask(077);
}

void make_private_folder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    g_mkdir_with_parents(folder.c_str(), 0700);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  ::nftw(folder.c_str(), &narrow_entry, kOpenFolders, FTW_PHYS);
}

}  // namespace shell::gtk
