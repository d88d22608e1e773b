#pragma once
// The command channel between the page and the native side: who called (always supplied by
// the native side from the web view that carried the message, never taken from the page) and
// how a command is answered.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core/acl.hpp"

namespace shell {

// The web view a command came from.
struct IpcCaller {
  std::string window_label;
  std::string webview_label;
  std::string origin;  // "scheme://host[:port]" of the page's main frame; empty when it has none
};

// One answer: the JSON value on success, the error value (a JSON string here) on failure.
struct IpcAnswer {
  bool ok = false;
  std::string json;
};

// Delivers an answer to the page. Callable from any thread; the first call wins, later ones
// are dropped, so a command is answered exactly once.
class IpcReply {
 public:
  using Sink = std::function<void(IpcAnswer)>;
  IpcReply() = default;
  explicit IpcReply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void operator()(IpcAnswer answer) const;
  void resolve(const nlohmann::json& value) const { (*this)({true, value.dump()}); }
  void reject(std::string_view text) const { (*this)({false, nlohmann::json(text).dump()}); }
  bool answered() const;
  // How often an answer was given, the dropped ones included: more than one is a fault of the
  // command that the guard above hides from the page.
  int answer_calls() const;

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state_;
};

// A "plugin:<name>|<command>" call that passed the permission authority.
struct PluginCall {
  std::string key;  // as the page sent it
  nlohmann::json args;
  IpcCaller caller;
  // The command scope of the grant that matched, or null when the grant carries none.
  const acl::CommandScope* scope = nullptr;
  IpcReply reply;
};

// The largest integer a page holds exactly (a JavaScript number): the bound of the callback
// and listener ids that travel between the page and the native side.
inline constexpr std::uint64_t kMaxPageId = (std::uint64_t{1} << 53) - 1;

// The refusal of the permission check, also given for every command from a caller other than
// the main web view on the application's own origin.
std::string not_allowed_text(std::string_view key);
// An unknown command.
std::string not_found_text(std::string_view key);

}  // namespace shell
