#pragma once
// Cookies shared by every transfer of the plug-in, kept in one jar file.

#include <curl/curl.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace shell::plugins::http {

class CookieStore {
 public:
  CookieStore();
  ~CookieStore();
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  CURLSH* share() const { return share_; }

  // Reads the jar (when it exists) and remembers it for `save`.
  void open(std::filesystem::path jar);

  // Writes every cookie to the jar: a new file, private to the user from the start, renamed
  // over the old one, so a reader never sees half a jar.
  void save();

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);
  std::mutex& mutex_for(curl_lock_data data);

  CURLSH* share_;
  std::mutex cookie_mutex_, other_mutex_;
  std::mutex jar_mutex_;
  std::optional<std::filesystem::path> jar_;
  std::string last_saved_;
};

}  // namespace shell::plugins::http
