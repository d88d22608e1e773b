#pragma once
// Crash-report client core: the client, its scopes and the hubs that bind them per thread.
//
// The process-wide hub belongs to the thread that started the client (the main thread). Every
// other thread gets its own hub at its first use, forked from the process-wide one: same client,
// a copy of its current scope. A thread's changes to its scope therefore never leak into others.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash/envelope.hpp"
#include "crash/rate_limits.hpp"

namespace crash {

struct User {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> ip_address;
  std::map<std::string, nlohmann::json> extra;  // flattened into the user object on the wire
  bool operator==(const User&) const = default;

  // The protocol's user interface: id, username, email, ip_address, then the extra keys.
  nlohmann::json to_json() const;
};

struct ClientOptions {
  std::string dsn;
  std::string release;
  std::string environment = "production";
  bool send_default_pii = false;
  bool enabled = true;
  std::size_t max_breadcrumbs = 100;
  // Release health in application mode: one session from start_session() to close().
  bool auto_session_tracking = false;
};

// Where finished events go. Envelopes and the HTTP transport build on this seam.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void send_event(nlohmann::json event) = 0;
  // Everything that is not a lone event: events with attachments or a session update, session
  // updates, envelopes made elsewhere (the page). By default only an event item goes on.
  virtual void send_envelope(Envelope envelope);
  // Sends what is still queued; false when the time-out ran out first.
  virtual bool flush(std::chrono::milliseconds /*timeout*/) { return true; }

  // The service's rate limits are one set for every process that reports the same run: the
  // observer hears each change of this transport's, and adopt takes over another's.
  using RateLimitObserver = std::function<void(const RateLimitHolds&)>;
  virtual void watch_rate_limits(RateLimitObserver /*observer*/) {}
  virtual void adopt_rate_limits(const RateLimitHolds& /*holds*/) {}
};

class Scope {
 public:
  void set_user(User user) { user_ = std::move(user); }
  void remove_user() { user_.reset(); }
  const std::optional<User>& user() const { return user_; }

  void set_extra(const std::string& key, nlohmann::json value) { extra_[key] = std::move(value); }
  void remove_extra(const std::string& key) { extra_.erase(key); }
  const std::map<std::string, nlohmann::json>& extra() const { return extra_; }

  void set_tag(const std::string& key, std::string value) { tags_[key] = std::move(value); }
  void remove_tag(const std::string& key) { tags_.erase(key); }
  const std::map<std::string, std::string>& tags() const { return tags_; }

  // Keeps at most `limit` breadcrumbs, dropping the oldest first.
  void add_breadcrumb(nlohmann::json breadcrumb, std::size_t limit);
  const std::deque<nlohmann::json>& breadcrumbs() const { return breadcrumbs_; }

  // Writes the scope's data into an event; values the event already carries win.
  void apply_to_event(nlohmann::json& event) const;

 private:
  std::optional<User> user_;
  std::map<std::string, nlohmann::json> extra_;
  std::map<std::string, std::string> tags_;
  std::deque<nlohmann::json> breadcrumbs_;
};

class Client {
 public:
  Client(ClientOptions options, std::shared_ptr<Transport> transport);

  const ClientOptions& options() const { return options_; }
  std::shared_ptr<Transport> transport() const;
  // Enabled while its options say so, it has a DSN and it is not closed.
  bool is_enabled() const;

  // Completes the event from the options and the scope and hands it to the transport. Gives the
  // event id, or nothing when the client is disabled or has no transport. An error or crash
  // counts against the tracked run; the run's update travels with the event that changed it.
  std::optional<std::string> capture_event(nlohmann::json event, const Scope* scope);
  std::optional<std::string> capture_event(nlohmann::json event, const Scope* scope,
                                           const std::vector<Attachment>& attachments);

  // Hands an envelope made elsewhere to the transport; false when the client is disabled.
  bool send_envelope(Envelope envelope);

  // Begins the process's tracked run (when the options ask for it) and sends its first update.
  void start_session();

  // Waits at most the time-out for the transport to send what it holds; the client stays open.
  bool flush(std::chrono::milliseconds timeout);

  // Sends what the transport still holds within the time-out and disables the client.
  // A session still running ends here as "exited".
  bool close(std::chrono::milliseconds timeout);

  // Told every change of the tracked run, in order, with the update in the protocol's form and
  // whether this client sends it itself. Called under the client's lock: it must be quick and
  // must not call back into the client. It answers whether it took charge of an update this
  // client does not send.
  using SessionObserver = std::function<bool(const nlohmann::json& update, bool sent_here)>;
  void set_session_observer(SessionObserver observer);

  // The run ended normally and the process ends right away: the run is "exited". The update
  // goes to the observer to send once the process has ended; when it takes it, the run stays
  // open here, so that a crash before the process is gone still counts. Only when it does not
  // take it does this client send the update itself (flush before exiting).
  void end_session_at_exit();

  // The reporter's side: carries on another process's run (from the updates its observer saw),
  // so that a crash of that process is counted on that run. Nothing is sent.
  void adopt_session(const nlohmann::json& update);
  // Ends a run still open with `status` ("exited", "abnormal") and sends the update.
  void end_session(const std::string& status);
  // The run's status and error count, when there is one.
  std::optional<std::pair<std::string, unsigned>> session_state() const;

 private:
  struct Session {
    std::string sid;
    std::chrono::system_clock::time_point started;
    std::chrono::steady_clock::time_point started_steady;
    std::string status = "ok";
    unsigned errors = 0;
    bool init = true;
    bool ended = false;
  };
  // The session's update in the protocol's form; clears its init flag. Under mutex_.
  nlohmann::json session_update_locked();

  // Sends a session-only envelope. Not under mutex_.
  void send_session_update(const nlohmann::json& update);

  ClientOptions options_;
  std::shared_ptr<Transport> transport_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::optional<Session> session_;
  SessionObserver observer_;
};

class Hub {
 public:
  explicit Hub(std::shared_ptr<Client> client = nullptr, Scope scope = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The process-wide hub.
  static std::shared_ptr<Hub> main();
  // The calling thread's hub: the process-wide hub on its owning thread, otherwise this
  // thread's own hub, forked at its first use.
  static std::shared_ptr<Hub> current();

  std::shared_ptr<Client> client() const;
  void bind_client(std::shared_ptr<Client> client);

  // Runs `fn` on the current (innermost) scope under the hub's lock.
  void configure_scope(const std::function<void(Scope&)>& fn);
  Scope current_scope() const;

  // A layer over the current scope, for changes that must end with the work that made them.
  void push_scope();
  void pop_scope();  // the outermost scope is never removed

  void add_breadcrumb(nlohmann::json breadcrumb);
  std::optional<std::string> capture_event(nlohmann::json event);
  std::optional<std::string> capture_event(nlohmann::json event,
                                           const std::vector<Attachment>& attachments);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Client> client_;
  std::vector<Scope> stack_;
};

// Starts the client on the calling thread, which from then on owns the process-wide hub.
std::shared_ptr<Client> init(ClientOptions options, std::shared_ptr<Transport> transport = nullptr);
// Closes the process-wide hub's client (if any); see Client::close.
bool close(std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace crash
