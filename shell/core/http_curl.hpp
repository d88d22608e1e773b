#pragma once
// What every libcurl user of the program shares: handles that are always cleaned up, and
// callbacks that no exception ever leaves.

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace shell {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

// Runs the body of a libcurl callback. An exception is kept in `failure` (its text) and the
// callback answers `abort`, which makes libcurl end the transfer with an error.
template <class R, class F>
R curl_callback(std::string& failure, R abort, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    try {
      failure = e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      failure = "unknown error";
    } catch (...) {
    }
  }
  return abort;
}

}  // namespace shell
