#pragma once

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

// The test program only: the web views trust the certificate in the file the test hooks name
// (Hook::web_certificate) for the loopback hosts, so that a child web view can open an
// https page that a test serves.
void trust_test_certificate(GtkBackend* backend);

}  // namespace shell::gtk
