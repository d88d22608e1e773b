/*
 * Routes each command name to a handler and answers the call through the given IpcReply. Five
 * handlers answer synchronously. The three zmq_ handlers check their arguments and look up the
 * bridge and AppState, then pass a request to exchange_then. exchange_then runs one blocking
 * exchange on the runtime's pool and hands the reply bytes to a judge lambda for that command.
 * Every task body runs inside task_body, so a thrown error still rejects the call. zmq_login first
 * posts the credentials over HTTP, then goes back onto the runtime with the returned tokens.
 * AppState is touched only through its lock, which each block releases before serializing or
 * calling the crash reporter.
 */
#include "app/commands/commands.hpp"

#include <array>
#include <utility>

#include "app/http/login.hpp"
#include "app/state/app_state.hpp"
#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui::commands {

namespace {

using shell::format;
using state::AppState;
using zmq_bridge::BridgeCell;

// Selects the branch in run_zmq; zmq_name maps each kind back to the command name used in error
// texts.
enum class Zmq { Identify, Login, SignOut };

std::string_view zmq_name(Zmq kind) {
  switch (kind) {
    case Zmq::Identify:
      return "zmq_identify";
    case Zmq::Login:
      return "zmq_login";
    case Zmq::SignOut:
      return "zmq_sign_out";
  }
  return "";
}

// The framework's errors for arguments it cannot resolve.
template <shell::ManagedType T>
std::expected<std::shared_ptr<T>, std::string> state_arg(const Context& context,
                                                         std::string_view command,
                                                         std::string_view key) {
  // Before the application is built there is no managed state at all.
  if (context.app.states()) {
    // A falsy try_state result falls through to the error; for example, get_ipc_state with no
    // managed AppState gives "command get_ipc_state: argument appState: state ... is not managed".
    if (auto value = context.app.try_state<T>()) return value;
  }
  return std::unexpected(
      format("command {}: argument {}: state {} is not managed", command, key, T::type_name));
}

std::expected<std::string, std::string> string_arg(const nlohmann::json& args,
                                                   std::string_view command, std::string_view key) {
  // Args that are not an object, such as null or an array, count as missing rather than mistyped.
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(format("command {}: missing required argument {}", command, key));
  }
  const auto& value = args.at(key);
  // For zmq_login with {"username": 5} this gives "command zmq_login: argument username must be a
  // string".
  if (!value.is_string()) {
    return std::unexpected(format("command {}: argument {} must be a string", command, key));
  }
  return value.get<std::string>();
}

void answer_json(const shell::IpcReply& reply, std::string json_text) {
  // Marks already-serialized JSON text as a successful answer; the text is not checked here, so
  // callers must pass valid JSON.
  reply(shell::IpcAnswer{true, std::move(json_text)});
}

void answer_null(const shell::IpcReply& reply) {
  answer_json(reply, "null");
}

template <class T>
void answer_unit(const shell::IpcReply& reply, const std::expected<void, T>& result) {
  // A valueless success becomes a JSON null answer, and any error is rejected with its error
  // value, for whatever error type reject accepts.
  if (result) {
    answer_null(reply);
  } else {
    reply.reject(result.error());
  }
}

service_control::ServiceManagerApi& manager_of(const Context& context) {
  // A null pointer selects the system service manager; contexts from make_invoke_handler never set
  // it, so they always get the system one.
  return context.service_manager ? *context.service_manager
                                 : service_control::system_service_manager();
}

service_control::ShellApi& shell_of(const Context& context) {
  return context.shell_api ? *context.shell_api : service_control::system_shell();
}

// ---- the five inline commands ---------------------------------------------------------------

void get_ipc_state(const Context& context, const shell::IpcReply& reply) {
  auto app_state = state_arg<AppState>(context, "get_ipc_state", "appState");
  if (!app_state) return reply.reject(app_state.error());
  state::IpcState snapshot;
  {
    auto lock = (*app_state)->lock();  // broken: a fatal error of this thread
    // The state is copied under the lock, and the block ends the lock before serialize runs, so
    // serializing never holds it.
    snapshot = *lock;
  }
  answer_json(reply, snapshot.serialize());
}

void check_svc_status(const Context& context, const shell::IpcReply& reply) {
  auto status = service_control::query_service_status(manager_of(context));
  if (!status) return reply.reject(status.error());
  // The status goes through nlohmann::json's conversion for its type and is dumped in compact
  // form.
  answer_json(reply, nlohmann::json(*status).dump());
}

// ---- the three zmq_ tasks -------------------------------------------------------------------

std::expected<void, std::string> judge_status_reply(std::span<const std::uint8_t> reply,
                                                    std::string_view failed_with_status,
                                                    std::string_view unexpected_sync) {
  // Zero bytes count as success for login and sign-out, unlike judge_identify_reply, which rejects
  // them.
  if (reply.empty()) return {};
  auto decoded = proto::decode_response(reply);
  if (!decoded) return std::unexpected(format("decode: {}", decoded.error()));
  if (auto* status = std::get_if<proto::Status>(&decoded->payload)) {
    // Status 0 is success; any other value fills the caller's template, so 3 with the login
    // template gives "Auth failed with status: 3".
    if (status->value == 0) return {};
    return std::unexpected(format(failed_with_status, status->value));
  }
  // An identify sync in reply to login or sign-out is an error; any other payload kind is accepted
  // as success.
  if (std::holds_alternative<proto::IdentifyStateSync>(decoded->payload)) {
    return std::unexpected(std::string(unexpected_sync));
  }
  return {};
}

void clear_user(AppState& app_state) {
  {
    // auth_info and session are cleared under one lock acquisition; the crash reporter is updated
    // only after the lock is released.
    auto lock = app_state.lock();
    lock->auth_info.reset();
    lock->session.reset();
  }
  state::set_crash_reporter_user(std::nullopt);
}

void apply_identify(AppState& app_state, const proto::IdentifyStateSync& sync) {
  // The session is converted before the lock is taken, so the locked section only assigns fields;
  // a sync without a session passes an empty optional.
  auto session = state::session_from_proto(sync.session ? sync.session->data
                                                        : std::optional<proto::SessionData>{});
  {
    auto lock = app_state.lock();
    lock->connected = true;
    lock->version = sync.version;
    lock->api_endpoint = sync.api_endpoint;
    lock->conn_status = sync.conn_status;
    lock->auth_info = sync.auth_info;
    lock->session = std::move(session);
  }
  state::set_crash_reporter_user(sync.auth_info);
}

// A fatal error inside a task ends the task; its call is still answered, with the error's text,
// so that the page never waits forever.
template <class Body>
void task_body(const shell::IpcReply& reply, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // The fatal report and the rejection carry the same text; the catch-all covers exceptions not
    // derived from std::exception.
    shell::report_fatal_error(e.what());
    reply.reject(e.what());
  } catch (...) {
    shell::report_fatal_error("unknown error");
    reply.reject("unknown error");
  }
}

// Hands the request to the blocking pool; `judge` runs on a worker with the reply bytes.
void exchange_then(const Context& context, std::shared_ptr<BridgeCell> bridge,
                   proto::RequestData request, shell::IpcReply reply,
                   std::move_only_function<void(const proto::Bytes&)> judge) {
  using Result = std::expected<proto::Bytes, std::string>;
  // An empty Context::exchange falls back to bridge_request_blocking; make_invoke_handler never
  // sets it, so real handlers always use the bridge.
  Exchange exchange = context.exchange ? context.exchange : Exchange(&bridge_request_blocking);
  // The first lambda runs on the blocking pool and owns the bridge and request. The second gets
  // that result wrapped in another expected, which carries a JoinError if the pool task itself
  // failed.
  context.runtime->spawn_blocking<Result>(
      [exchange = std::move(exchange), bridge = std::move(bridge),
       request = std::move(request)]() mutable {
        return exchange(std::move(bridge), std::move(request));
      },
      [reply, judge = std::move(judge)](std::expected<Result, shell::JoinError> joined) mutable {
        // task_body ensures that a throw from judge still answers the call.
        task_body(reply, [&] {
          // Failures are checked outer layer first: a failed join gives "spawn: ...", then an
          // exchange error such as "lock: ..." is passed on unchanged; judge sees only successful
          // reply bytes.
          if (!joined) return reply.reject(format("spawn: {}", joined.error().to_string()));
          if (!*joined) return reply.reject(joined->error());
          judge(**joined);
        });
      });
}

void run_zmq(const Context& context, Zmq kind, const nlohmann::json& args,
             const shell::IpcReply& reply) {
  const std::string_view name = zmq_name(kind);
  std::string username, password;
  // Credentials are checked before any state lookup, username first, so a call missing both
  // reports only username.
  if (kind == Zmq::Login) {
    auto u = string_arg(args, name, "username");
    if (!u) return reply.reject(u.error());
    auto p = string_arg(args, name, "password");
    if (!p) return reply.reject(p.error());
    username = std::move(*u);
    password = std::move(*p);
  }
  // Both states are required for every kind, though login uses AppState only to read the endpoint.
  auto bridge = state_arg<BridgeCell>(context, name, "bridge");
  if (!bridge) return reply.reject(bridge.error());
  auto app_state = state_arg<AppState>(context, name, "appState");
  if (!app_state) return reply.reject(app_state.error());

  switch (kind) {
    case Zmq::Identify:
      return exchange_then(context, *bridge, identify_request(), reply,
                           [reply, app_state = *app_state](const proto::Bytes& bytes) {
                             auto sync = judge_identify_reply(bytes);
                             if (!sync) return reply.reject(sync.error());
                             // The state is updated before the answer, so a get_ipc_state issued
                             // after the answer sees the new values.
                             apply_identify(*app_state, *sync);
                             answer_json(reply, state::serialize_identify_result(
                                                    state::identify_result_from(*sync)));
                           });
    case Zmq::Login: {
      std::string endpoint;
      {
        // The endpoint is copied out and the lock dropped, so the lock is not held across the HTTP
        // call.
        auto lock = (*app_state)->lock();
        endpoint = lock->api_endpoint;
      }
      // Among the code here, only apply_identify fills api_endpoint, so a zmq_identify must have
      // succeeded before zmq_login can proceed.
      if (endpoint.empty()) return reply.reject("Not identified yet -- no API endpoint");
      // The HTTP half runs as non-blocking I/O; the task goes on on a worker once it is done.
      return http::post_login_async(
          endpoint, username, password,
          [context, bridge = *bridge,
           reply](std::expected<http::LoginResponse, std::string> tokens) mutable {
            // The runtime pointer is copied out first because the task's capture moves context.
            // The exchange then starts from a runtime task, not from the thread that ran the HTTP
            // callback.
            auto runtime = context.runtime;
            runtime->spawn([context = std::move(context), bridge = std::move(bridge), reply,
                            tokens = std::move(tokens)]() mutable {
              task_body(reply, [&] {
                // A failed HTTP sign-in rejects with its text. A successful one sends both tokens
                // over the bridge, and a successful login changes no AppState here.
                if (!tokens) return reply.reject(tokens.error());
                exchange_then(context, std::move(bridge),
                              login_request(std::move(tokens->access_token),
                                            std::move(tokens->refresh_token)),
                              reply, [reply](const proto::Bytes& bytes) {
                                answer_unit(reply, judge_login_reply(bytes));
                              });
              });
            });
          });
    }
    case Zmq::SignOut:
      return exchange_then(context, *bridge, sign_out_request(), reply,
                           [reply, app_state = *app_state](const proto::Bytes& bytes) {
                             auto judged = judge_sign_out_reply(bytes);
                             if (!judged) return reply.reject(judged.error());
                             // The user is cleared only after the service accepts the sign-out; a
                             // rejected sign-out leaves auth_info and session as they were.
                             clear_user(*app_state);
                             answer_null(reply);
                           });
  }
}

}  // namespace

proto::RequestData identify_request() {
  return {proto::Identify{1, "zorvane-ui"}};
}

proto::RequestData login_request(std::string access_token, std::string refresh_token) {
  return {proto::Login{std::move(access_token), std::move(refresh_token)}};
}

proto::RequestData sign_out_request() {
  return {proto::SignOut{true}};
}

std::expected<proto::IdentifyStateSync, std::string> judge_identify_reply(
    std::span<const std::uint8_t> reply) {
  // Identify must yield a state sync: empty bytes, a Status of any value, or any other payload
  // kind is an error.
  if (reply.empty()) return std::unexpected(std::string("Empty response from identify"));
  auto decoded = proto::decode_response(reply);
  if (!decoded) return std::unexpected(format("decode: {}", decoded.error()));
  if (auto* status = std::get_if<proto::Status>(&decoded->payload)) {
    return std::unexpected(format("Identify failed with status: {}", status->value));
  }
  if (auto* sync = std::get_if<proto::IdentifyStateSync>(&decoded->payload)) {
    return std::move(*sync);
  }
  return std::unexpected(std::string("Empty response payload from identify"));
}

std::expected<void, std::string> judge_login_reply(std::span<const std::uint8_t> reply) {
  return judge_status_reply(reply, "Auth failed with status: {}", "Unexpected auth response");
}

std::expected<void, std::string> judge_sign_out_reply(std::span<const std::uint8_t> reply) {
  return judge_status_reply(reply, "Sign out failed with status: {}",
                            "Unexpected sign out response");
}

std::expected<proto::Bytes, std::string> bridge_request_blocking(std::shared_ptr<BridgeCell> bridge,
                                                                 proto::RequestData request) {
  // The guard is held for the whole request, so only one exchange at a time uses the bridge; a
  // failed lock becomes a "lock: ..." error instead of an exchange.
  auto guard = bridge->try_lock();
  if (!guard) return std::unexpected(format("lock: {}", guard.error()));
  // A fatal error inside (a broken REQ mutex) unwinds through the guard and breaks the bridge
  // mutex for every later command.
  return (*guard)->request(request);
}

bool invoke_handler(const Context& context, const std::string& name, nlohmann::json args,
                    shell::IpcReply reply) {
  // Names are compared exactly, and each of the five inline commands has answered before this
  // returns true.
  if (name == "get_ipc_state") {
    get_ipc_state(context, reply);
  } else if (name == "check_svc_status") {
    check_svc_status(context, reply);
  } else if (name == "install_svc") {
    answer_unit(reply, service_control::run_sidecar_elevated(shell_of(context), "install"));
  } else if (name == "start_svc") {
    answer_unit(reply, service_control::run_sidecar_elevated(shell_of(context), "start"));
  } else if (name == "stop_svc") {
    answer_unit(reply, service_control::stop_service(shell_of(context)));
  } else {
    Zmq kind;
    if (name == "zmq_identify") {
      kind = Zmq::Identify;
    } else if (name == "zmq_login") {
      kind = Zmq::Login;
    } else if (name == "zmq_sign_out") {
      kind = Zmq::SignOut;
    } else {
      return false;
    }
    // The runtime check comes after name matching, so unknown names still return false and inline
    // commands run without a runtime; only the zmq_ commands need one.
    if (!context.runtime) throw shell::FatalError("the command runtime is not running");
    // args is moved into the task, which holds copies of context and reply; run_zmq therefore runs
    // on a runtime task, never on the calling thread.
    context.runtime->spawn([context, kind, args = std::move(args), reply]() {
      task_body(reply, [&] { run_zmq(context, kind, args, reply); });
    });
  }
  return true;
}

shell::CommandHandler make_invoke_handler(std::function<shell::AppHandle()> app,
                                          std::shared_ptr<shell::Runtime> runtime) {
  return [app = std::move(app), runtime = std::move(runtime)](
             const std::string& command, nlohmann::json args, shell::IpcReply reply) {
    // Each invoke builds a fresh Context, leaving service_manager, shell_api and exchange unset,
    // so the system implementations and bridge_request_blocking are used.
    Context context;
    context.app = app();
    context.runtime = runtime;
    return invoke_handler(context, command, std::move(args), std::move(reply));
  };
}

}  // namespace zorvane_ui::commands
