/*
 * Keeps the plug-in's cookies in a curl share handle. Transfers attach to share(), and libcurl
 * locks the share through the static lock and unlock callbacks, which route cookie data to one
 * mutex and all other data to another. open records the jar path and loads an existing file into
 * the share through a short-lived easy handle. save reads the share's cookie list back the same
 * way and writes it to disk only when the text differs from the last write. jar_mutex_ keeps open
 * and save from running at the same time.
 */
#include "shell/plugins/http/cookie_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace shell::plugins::http {

// USERDATA hands this pointer to the callbacks, so the store has to outlive every handle that uses
// the share.
CookieStore::CookieStore() : share_(curl_share_init()) {
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieStore::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieStore::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

CookieStore::~CookieStore() {
  curl_share_cleanup(share_);
}

void CookieStore::open(std::filesystem::path jar) {
  std::lock_guard lock(jar_mutex_);
  jar_ = std::move(jar);
  std::error_code ec;
  if (!std::filesystem::exists(*jar_, ec)) return;
  CURL* easy = curl_easy_init();
  if (!easy) return;
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, jar_->c_str());
  // RELOAD makes libcurl read the cookie file into the share now, not when a later transfer runs.
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "RELOAD");
  curl_easy_cleanup(easy);
}

void CookieStore::save() {
  std::lock_guard lock(jar_mutex_);
  if (!jar_) return;
  CURL* easy = curl_easy_init();
  if (!easy) return;
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_slist* cookies = nullptr;
  curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies);
  std::string text = "# Netscape HTTP Cookie File\n";
  for (curl_slist* c = cookies; c; c = c->next) text += std::string(c->data) + "\n";
  curl_slist_free_all(cookies);
  curl_easy_cleanup(easy);
  // The write is skipped when nothing changed since the last save. last_saved_ starts empty and
  // the text always holds the header line, so the first save always writes.
  if (text == last_saved_) return;

  std::error_code ec;
  const auto dir = jar_->parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  std::string tmp = jar_->string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  // The temporary file replaces the jar only when every byte was written and the file closed
  // cleanly; otherwise it is removed and the old jar is left as it was.
  if (!ok || ::rename(tmp.c_str(), jar_->c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  last_saved_ = std::move(text);
}

void CookieStore::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CookieStore*>(self)->mutex_for(data).lock();
}

void CookieStore::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CookieStore*>(self)->mutex_for(data).unlock();
}

std::mutex& CookieStore::mutex_for(curl_lock_data data) {
  return data == CURL_LOCK_DATA_COOKIE ? cookie_mutex_ : other_mutex_;
}

}  // namespace shell::plugins::http
