#include "shell/plugins/sentry/sentry_plugin.hpp"

#include <utility>

namespace shell::plugins {

// The bundled browser script (generated at build time from tools/sentry-page-script).
extern const char kSentryPageScript[];
extern const std::size_t kSentryPageScriptSize;

namespace {

class SentryPlugin final : public Plugin {
 public:
  SentryPlugin(std::shared_ptr<crash::Client> client, SentryPluginOptions options)
      : client_(std::move(client)), options_(options) {
    if (options_.inject_script) script_ = sentry_page_script(options_.debug);
  }

  std::string_view name() const override { return "sentry"; }

  std::vector<std::string> page_scripts() const override {
    if (!options_.inject_script) return {};
    return {script_};
  }

  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "envelope") {
      envelope(call);
      return true;
    }
    if (command == "breadcrumb") {
      breadcrumb(call);
      return true;
    }
    return false;
  }

  // The event loop ended: the process exits normally right after, so the tracked run ends here
  // (the client itself stays open, as at any normal end).
  void on_exit() override {
    if (client_) client_->end_session_at_exit();
  }

 private:
  void envelope(PluginCall& call) {
    const auto arg = call.args.is_object() ? call.args.find("envelope") : call.args.end();
    if (!call.args.is_object() || arg == call.args.end() || !arg->is_string()) {
      call.reply.reject("invalid args `envelope` for command `envelope`: expected a string");
      return;
    }
    auto parsed = crash::Envelope::parse(arg->get_ref<const std::string&>());
    if (!parsed) {
      call.reply.reject(parsed.error());
      return;
    }
    // The page's client names a placeholder project; the native transport sends to ours.
    parsed->headers.erase("dsn");
    if (client_) client_->send_envelope(std::move(*parsed));
    call.reply.resolve(nullptr);
  }

  void breadcrumb(PluginCall& call) {
    const auto arg = call.args.is_object() ? call.args.find("breadcrumb") : call.args.end();
    if (!call.args.is_object() || arg == call.args.end() || !arg->is_object()) {
      call.reply.reject("invalid args `breadcrumb` for command `breadcrumb`: expected an object");
      return;
    }
    // The process-wide scope, whichever thread answers the command: every native report that
    // follows carries the page's breadcrumbs.
    auto hub = crash::Hub::main();
    if (hub->client() == client_) hub->add_breadcrumb(*arg);
    call.reply.resolve(nullptr);
  }

  std::shared_ptr<crash::Client> client_;
  SentryPluginOptions options_;
  std::string script_;
};

}  // namespace

std::string sentry_page_script(bool debug) {
  std::string script(kSentryPageScript, kSentryPageScriptSize);
  static constexpr std::string_view placeholder = "__DEBUG__";
  const std::string value = debug ? "true" : "false";
  for (auto at = script.find(placeholder); at != std::string::npos;
       at = script.find(placeholder, at + value.size()))
    script.replace(at, placeholder.size(), value);
  return script;
}

std::unique_ptr<Plugin> sentry_plugin(std::shared_ptr<crash::Client> client,
                                      SentryPluginOptions options) {
  return std::make_unique<SentryPlugin>(std::move(client), options);
}

}  // namespace shell::plugins
