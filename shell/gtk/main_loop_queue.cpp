#include "shell/gtk/main_loop_queue.hpp"

#include <cstdio>
#include <exception>

namespace shell::gtk {

void MainLoopQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    // On the main loop with nothing queued before it, the task runs at once: the order
    // stays the same, and an answer saves a trip through the loop.
    if (!scheduled_ && !running_ && tasks_.empty() && g_main_context_is_owner(nullptr)) {
      running_ = true;
    } else {
      tasks_.push_back(std::move(task));
      if (!scheduled_) schedule = scheduled_ = true;
      task = nullptr;
    }
  }
  if (task) {
    run_task(task);
    std::lock_guard lock(mutex_);
    running_ = false;
    return;
  }
  if (schedule) g_main_context_invoke(nullptr, &MainLoopQueue::drain, this);
}

void MainLoopQueue::run_task(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main loop task failed: %s\n", e.what());
  }
}

gboolean MainLoopQueue::drain(gpointer data) {
  auto* self = static_cast<MainLoopQueue*>(data);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(self->mutex_);
      if (self->tasks_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(self->tasks_.front());
      self->tasks_.pop_front();
    }
    run_task(task);
  }
}

}  // namespace shell::gtk
