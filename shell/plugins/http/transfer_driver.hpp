#pragma once
// Runs every transfer of the plug-in as non-blocking I/O of one libcurl multi handle on one
// thread of its own: no transfer ever waits for another one (there is no limit per host and no
// pool of blocking threads to fill), and every libcurl callback runs on that thread.

#include <curl/curl.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace shell::plugins::http {

class TransferDriver {
 public:
  // Called once for a handle that was added: with the transfer's result when it ends, or with
  // CURLE_ABORTED_BY_CALLBACK when it was removed or the driver stops. The handle has already
  // left the multi handle; it stays the caller's to clean up.
  using Done = std::move_only_function<void(CURLcode)>;

  TransferDriver();  // FatalError when the thread or the multi handle cannot be made
  // Ends every transfer still running (each learns it was aborted) and joins the thread.
  ~TransferDriver();
  // The same, before the last reference goes: a callback on the driver's thread may hold one for
  // a moment, and the thread cannot join itself. The owner calls it first.
  void stop();
  TransferDriver(const TransferDriver&) = delete;
  TransferDriver& operator=(const TransferDriver&) = delete;

  // Runs `op` on the driver's thread, in the order posted. False (and `op` dropped) once the
  // driver is stopping.
  bool post(std::move_only_function<void()> op);

  // On the driver's thread only.
  bool add(CURL* easy, Done done);
  bool active(CURL* easy) const { return active_.contains(easy); }
  // Stops a running transfer; its Done gets CURLE_ABORTED_BY_CALLBACK.
  void remove(CURL* easy);

 private:
  void loop();
  void run_ops();

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> ops_;
  bool stopping_ = false;
  std::map<CURL*, Done> active_;  // the driver's thread only
  std::thread thread_;
};

}  // namespace shell::plugins::http
