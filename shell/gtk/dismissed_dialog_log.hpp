#pragma once
// The stderr lines of one web view's dismissed script dialogs. A page can ask for thousands a
// second, so at most one line a second is written; the dialogs of the rest of that second are
// counted and given in one line when it ends.

#include <glib.h>

#include <string>

namespace shell::gtk {

class DismissedDialogLog {
 public:
  explicit DismissedDialogLog(std::string view_label);
  ~DismissedDialogLog();
  DismissedDialogLog(const DismissedDialogLog&) = delete;
  DismissedDialogLog& operator=(const DismissedDialogLog&) = delete;

  // `type` is the dialog's kind ("alert"); `reason`, when given, says why it was not shown.
  void dismissed(const char* type, const char* reason);

 private:
  static gboolean on_second_over(gpointer data);
  void write_left_out();

  std::string label_;
  guint timer_ = 0;  // runs while the current second has had its line
  unsigned long left_out_ = 0;
};

}  // namespace shell::gtk
