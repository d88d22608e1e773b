/*
 * Rate-limits the stderr lines for dismissed script dialogs. The first dismissal writes its own
 * line and starts a repeating one-second timer. Dismissals while that timer runs are only counted.
 * Each tick writes the count, or stops the timer when nothing was counted.
 */
#include "shell/gtk/dismissed_dialog_log.hpp"

#include <cstdio>
#include <utility>

namespace shell::gtk {

DismissedDialogLog::DismissedDialogLog(std::string view_label) : label_(std::move(view_label)) {}

DismissedDialogLog::~DismissedDialogLog() {
  // The timer is removed first so that on_second_over can never run with a dangling this.
  if (timer_) g_source_remove(timer_);
  // The count is not lost with the view.
  write_left_out();
}

void DismissedDialogLog::dismissed(const char* type, const char* reason) {
  // A set timer_ means this second already has its line, so the dismissal is only added to the
  // count.
  if (timer_) {
    ++left_out_;
    return;
  }
  std::fprintf(stderr, "a script dialog (%s) in web view %s was dismissed unseen%s%s\n", type,
               label_.c_str(), reason ? ": " : "", reason ? reason : "");
  timer_ = g_timeout_add(1000, on_second_over, this);
}

void DismissedDialogLog::write_left_out() {
  if (left_out_ == 0) return;
  std::fprintf(stderr, "%lu more script dialogs in web view %s were dismissed unseen\n", left_out_,
               label_.c_str());
  left_out_ = 0;
}

gboolean DismissedDialogLog::on_second_over(gpointer data) {
  auto* self = static_cast<DismissedDialogLog*>(data);
  if (self->left_out_ == 0) {
    self->timer_ = 0;
    return G_SOURCE_REMOVE;
  }
  // This line is the new second's line.
  self->write_left_out();
  return G_SOURCE_CONTINUE;
}

}  // namespace shell::gtk
