#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace shell::gtk {

// The one ordered queue to the GLib main loop: answers and events posted from any thread run
// there in the order they were posted.
class MainLoopQueue {
 public:
  void post(std::function<void()> task);

 private:
  static void run_task(const std::function<void()>& task);
  static gboolean drain(gpointer data);

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool running_ = false;  // a task posted on the main loop runs in place
};

}  // namespace shell::gtk
