// The release and demo programs: WebKit's inspector variables are dropped, nothing automates
// the program and no certificate is trusted beyond the system's.

#include "shell/gtk/test_hooks.hpp"

namespace shell::gtk::test_hooks {

bool keep_inspector_variables() {
  return false;
}

void prepare_web_context(GtkBackend*) {}

}  // namespace shell::gtk::test_hooks
