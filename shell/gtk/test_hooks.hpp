#pragma once
// The GTK back-end's part of the test hooks (shell/core/test_hooks.hpp). test_hooks/test.cpp,
// with the code it calls (automation.cpp, test_certificate.cpp), is linked into the test program
// only; the release and demo programs get test_hooks/release.cpp, which does nothing.

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk::test_hooks {

// Whether WebKit's inspector variables are kept (WebDriver reaches the program through them).
bool keep_inspector_variables();

// Once the web context exists: WebDriver may drive the main web view of a program started for
// it, and the web views trust the test certificate.
void prepare_web_context(GtkBackend* backend);

}  // namespace shell::gtk::test_hooks
