// The test program: WebDriver may drive it, and its web views trust the test certificate.

#include "shell/gtk/automation.hpp"
#include "shell/gtk/test_certificate.hpp"
#include "shell/gtk/test_hooks.hpp"

namespace shell::gtk::test_hooks {

bool keep_inspector_variables() {
  return true;
}

void prepare_web_context(GtkBackend* backend) {
  allow_automation_when_asked(backend);
  trust_test_certificate(backend);
}

}  // namespace shell::gtk::test_hooks
