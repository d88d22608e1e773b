/*
 * Loads the certificate file the test hooks name, if any, and has the web context accept it for
 * both loopback hosts.
 */
#include "shell/gtk/test_certificate.hpp"

#include "shell/core/test_hooks.hpp"

namespace shell::gtk {

void trust_test_certificate(GtkBackend* backend) {
  const auto file = shell::test_hooks::override_value(shell::test_hooks::Hook::web_certificate);
  if (!file || file->empty()) return;
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(file->c_str(), &error);
  if (!certificate) {
    // An unreadable file is only reported; start-up goes on.
    g_printerr("web test certificate: %s\n", error->message);
    g_error_free(error);
    return;
  }
  for (const char* host : {"127.0.0.1", "localhost"})
    webkit_web_context_allow_tls_certificate_for_host(backend->context, certificate, host);
  g_object_unref(certificate);
}

}  // namespace shell::gtk
