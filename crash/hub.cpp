/*
 * Implements the reporting front end in three parts. Scope holds the user, extras, tags and
 * breadcrumbs that are merged into events. Client fills in event defaults, tracks one run's
 * session state and hands events and session updates to a shared Transport. Hub keeps a stack of
 * scopes bound to a client. Hub::main serves the owner thread, while every other thread gets a
 * thread-local hub seeded with the main hub's client and top scope at its first use. Client copies
 * transport_ under mutex_ and calls the transport only after releasing the lock.
 */
#include "crash/hub.hpp"

#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>
#include <utility>

namespace crash {

namespace {

// Each thread seeds its own generator once, so no locking is needed. The masks force a version and
// variant into the two 64-bit draws, so the 13th of the 32 hex digits is always '4' and the 17th
// is one of 8, 9, a or b.
std::string new_event_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return text;
}

double unix_seconds() {
  using namespace std::chrono;
  // Seconds since the epoch as a double with a fraction, the form used for event and breadcrumb
  // timestamps.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The thread that owns the process-wide hub; unset until the client starts or the hub is first
// used, whichever comes first.
std::atomic<std::thread::id> owner_thread{};

// The first thread to ask claims ownership by compare-exchange. When the claim fails, unset
// receives the current owner, which is then compared with this thread. init later overwrites the
// owner unconditionally.
bool on_owner_thread() {
  auto self = std::this_thread::get_id();
  std::thread::id unset{};
  if (owner_thread.compare_exchange_strong(unset, self)) return true;
  return unset == self;
}

}  // namespace

// The fixed fields are written first, so extra keys cannot replace id, username, email or
// ip_address; id and username are written even when empty.
nlohmann::json User::to_json() const {
  auto out = nlohmann::json::object();
  out["id"] = id;
  out["username"] = username;
  if (email) out["email"] = *email;
  if (ip_address) out["ip_address"] = *ip_address;
  for (const auto& [key, value] : extra) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

// A limit of 0 keeps no breadcrumbs. Otherwise the oldest are dropped from the front, so with a
// limit of 100 and 100 held, adding one removes the first. A breadcrumb without a timestamp gets
// the current time.
void Scope::add_breadcrumb(nlohmann::json breadcrumb, std::size_t limit) {
  if (limit == 0) return;
  if (!breadcrumb.contains("timestamp")) breadcrumb["timestamp"] = unix_seconds();
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > limit) breadcrumbs_.pop_front();
}

// Values already in the event win: the scope's user, extras and tags fill only missing keys. The
// scope's breadcrumbs are placed before any breadcrumbs the event already carries.
void Scope::apply_to_event(nlohmann::json& event) const {
  if (user_ && !event.contains("user")) event["user"] = user_->to_json();
  for (const auto& [key, value] : extra_) {
    auto& extra = event["extra"];
    if (!extra.contains(key)) extra[key] = value;
  }
  for (const auto& [key, value] : tags_) {
    auto& tags = event["tags"];
    if (!tags.contains(key)) tags[key] = value;
  }
  if (!breadcrumbs_.empty()) {
    // operator[] creates "breadcrumbs" and "values" when they are absent. An existing "values"
    // that is not an array is replaced by the scope's breadcrumbs alone.
    auto& values = event["breadcrumbs"]["values"];
    auto merged = nlohmann::json::array();
    for (const auto& crumb : breadcrumbs_) merged.push_back(crumb);
    if (values.is_array()) {
      for (auto& crumb : values) merged.push_back(std::move(crumb));
    }
    values = std::move(merged);
  }
}

Client::Client(ClientOptions options, std::shared_ptr<Transport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {}

std::shared_ptr<Transport> Client::transport() const {
  std::lock_guard lock(mutex_);
  return transport_;
}

bool Client::is_enabled() const {
  std::lock_guard lock(mutex_);
  return options_.enabled && !options_.dsn.empty() && !closed_;
}

// This is the default for transports that take only single events. Only the envelope's first
// "event" item is forwarded, and attachments, sessions and other items are dropped; an envelope
// without a parsable event object sends nothing.
void Transport::send_envelope(Envelope envelope) {
  auto event = envelope.json_item("event");
  if (event.is_object()) send_event(std::move(event));
}

std::optional<std::string> Client::capture_event(nlohmann::json event, const Scope* scope) {
  return capture_event(std::move(event), scope, {});
}

namespace {

// A crash ends the run as "crashed"; an error only counts.
bool is_crash(const nlohmann::json& event) {
  // Counts as a crash when the level is fatal or when any exception value has a mechanism with
  // "handled" exactly false; a mechanism without "handled" is not a crash.
  if (event.value("level", "") == "fatal") return true;
  const auto values = event.find("exception");
  if (values == event.end() || !values->is_object() || !values->contains("values")) return false;
  for (const auto& ex : (*values)["values"]) {
    if (!ex.is_object()) continue;
    auto mech = ex.find("mechanism");
    if (mech != ex.end() && mech->is_object() && mech->contains("handled") &&
        (*mech)["handled"] == false)
      return true;
  }
  return false;
}

// Counts as an error when the level is error or fatal, or when the event has any "exception" key
// at all.
bool is_error(const nlohmann::json& event) {
  const auto level = event.value("level", "");
  return level == "error" || level == "fatal" || event.contains("exception");
}

// The operating system and machine, as the default integrations describe them.
const nlohmann::json& default_contexts() {
  // Computed once, on first use. If uname fails, events get no default contexts.
  static const nlohmann::json contexts = [] {
    utsname uts{};
    if (uname(&uts) != 0) return nlohmann::json::object();
    return nlohmann::json{{"os", {{"name", uts.sysname}, {"kernel_version", uts.release}}},
                          {"device", {{"arch", uts.machine}}}};
  }();
  return contexts;
}

const nlohmann::json& sdk_info() {
  static const nlohmann::json info = {{"name", "zorvane.crash"}, {"version", "0.1.0"}};
  return info;
}

}  // namespace

// The caller must hold mutex_, and session_ must be set. A duration is added only when the status
// is not "ok", measured on the steady clock so wall-clock changes do not skew it. Clearing init
// means only the first update after a start carries init true. The observer hears every update,
// with true as the second argument.
nlohmann::json Client::session_update_locked() {
  using namespace std::chrono;
  auto& s = *session_;
  nlohmann::json out = {
      {"sid", s.sid},
      {"init", s.init},
      {"started", rfc3339(s.started)},
      {"timestamp", rfc3339(system_clock::now())},
      {"status", s.status},
      {"errors", s.errors},
      {"attrs", {{"release", options_.release}, {"environment", options_.environment}}},
  };
  if (s.status != "ok")
    out["duration"] = duration<double>(steady_clock::now() - s.started_steady).count();
  s.init = false;
  if (observer_) observer_(out, true);
  return out;
}

std::optional<std::string> Client::capture_event(nlohmann::json event, const Scope* scope,
                                                 const std::vector<Attachment>& attachments) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    if (!options_.enabled || options_.dsn.empty() || closed_ || !transport_) return std::nullopt;
    transport = transport_;
  }
  // An event that is not an object is replaced by an empty object, and its value is lost.
  if (!event.is_object()) event = nlohmann::json::object();
  if (!event.contains("event_id")) event["event_id"] = new_event_id();
  if (!event.contains("timestamp")) event["timestamp"] = unix_seconds();
  if (!event.contains("platform")) event["platform"] = "native";
  // release is added only when one is configured, whereas environment is added even when it is
  // empty.
  if (!event.contains("release") && !options_.release.empty()) event["release"] = options_.release;
  if (!event.contains("environment")) event["environment"] = options_.environment;
  if (!event.contains("sdk")) event["sdk"] = sdk_info();
  for (const auto& [name, context] : default_contexts().items()) {
    auto& contexts = event["contexts"];
    if (!contexts.contains(name)) contexts[name] = context;
  }
  if (scope) scope->apply_to_event(event);
  // get<std::string> throws if a caller-supplied event_id is not a string.
  std::string id = event["event_id"].get<std::string>();

  // The run's state goes along with the first error and with the crash that ends it.
  nlohmann::json session;
  {
    std::lock_guard lock(mutex_);
    // Every error event increments the error count, but an update goes out only with the first
    // error or with a crash. For example, three handled errors send one update, with errors 1. A
    // crash ends the session, so later errors are not counted.
    if (session_ && !session_->ended && is_error(event)) {
      ++session_->errors;
      const bool crashed = is_crash(event);
      if (crashed) {
        session_->status = "crashed";
        session_->ended = true;
      }
      if (crashed || session_->errors == 1) session = session_update_locked();
    }
  }
  // A plain event goes through send_event. Otherwise an envelope carries the event, then the
  // attachments, then the session update.
  if (attachments.empty() && session.is_null()) {
    transport->send_event(std::move(event));
    return id;
  }
  Envelope envelope;
  envelope.headers["event_id"] = id;
  envelope.add_json_item("event", event);
  for (const auto& attachment : attachments) envelope.add_attachment(attachment);
  if (!session.is_null()) envelope.add_json_item("session", session);
  transport->send_envelope(std::move(envelope));
  return id;
}

bool Client::send_envelope(Envelope envelope) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    if (!options_.enabled || options_.dsn.empty() || closed_ || !transport_) return false;
    transport = transport_;
  }
  transport->send_envelope(std::move(envelope));
  return true;
}

void Client::start_session() {
  std::shared_ptr<Transport> transport;
  nlohmann::json update;
  {
    std::lock_guard lock(mutex_);
    // A client has at most one session: while session_ is set, even if it has ended, a new call
    // does nothing.
    if (!options_.auto_session_tracking || !options_.enabled || options_.dsn.empty() || closed_ ||
        !transport_ || session_)
      return;
    session_.emplace();
    session_->sid = new_uuid(true);
    session_->started = std::chrono::system_clock::now();
    session_->started_steady = std::chrono::steady_clock::now();
    update = session_update_locked();
    transport = transport_;
  }
  Envelope envelope;
  envelope.add_json_item("session", update);
  transport->send_envelope(std::move(envelope));
}

// Unlike capture_event, this checks only that a transport is set, not the enabled or closed state.
void Client::send_session_update(const nlohmann::json& update) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    transport = transport_;
  }
  if (!transport) return;
  Envelope envelope;
  envelope.add_json_item("session", update);
  transport->send_envelope(std::move(envelope));
}

void Client::set_session_observer(SessionObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
  // A run already under way is told at once.
  if (observer_ && session_) {
    // The catch-up call clears init, so init is restored; the next real update then still reports
    // init when nothing has been sent yet. The observer runs with mutex_ held.
    const bool init = session_->init;
    session_update_locked();  // tells the observer
    session_->init = init;
  }
}

void Client::end_session_at_exit() {
  nlohmann::json update;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !session_ || session_->ended) return;
    session_->status = "exited";
    session_->ended = true;
    // The observer is detached so the regular update does not reach it with true; it is then
    // called once with false.
    auto observer = std::exchange(observer_, nullptr);
    update = session_update_locked();
    observer_ = std::move(observer);
    if (observer_ && observer_(update, false)) {
      // The observer ends the run once the process is gone; until then it is still running.
      session_->status = "ok";
      session_->ended = false;
      return;
    }
  }
  send_session_update(update);
}

namespace {

// Our own timestamps: "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text) {
  // Accepts exactly the seven fields of the format above, and timegm reads them as UTC.
  std::tm tm{};
  unsigned micros = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6uZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t seconds = timegm(&tm);
  if (seconds == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

}  // namespace

void Client::adopt_session(const nlohmann::json& update) {
  if (!update.is_object() || !update.contains("sid") || !update["sid"].is_string()) return;
  // A session is adopted only with a string sid and a parsable "started".
  const auto started = parse_rfc3339(update.value("started", std::string()));
  if (!started) return;
  std::lock_guard lock(mutex_);
  Session s;
  s.sid = update["sid"];
  s.started = *started;
  // The steady start is computed backwards from the wall-clock age, so durations continue from the
  // original start: a session started 90 s ago gets a steady start of now minus 90 s.
  s.started_steady = std::chrono::steady_clock::now() -
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::system_clock::now() - *started);
  // A missing status means "ok" and missing errors mean 0; any other status marks the session
  // ended. With init false, adopting never sends a second init, and any current session is
  // replaced.
  s.status = update.value("status", std::string("ok"));
  s.errors = update.value("errors", 0u);
  s.init = false;
  s.ended = s.status != "ok";
  session_ = std::move(s);
}

void Client::end_session(const std::string& status) {
  nlohmann::json update;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !session_ || session_->ended) return;
    session_->status = status;
    session_->ended = true;
    update = session_update_locked();
  }
  send_session_update(update);
}

std::optional<std::pair<std::string, unsigned>> Client::session_state() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return std::pair{session_->status, session_->errors};
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    transport = transport_;
  }
  return transport ? transport->flush(timeout) : true;
}

// A second call returns true without flushing. An open session is ended as "exited" and queued
// before the flush, so the flush covers it.
bool Client::close(std::chrono::milliseconds timeout) {
  std::shared_ptr<Transport> transport;
  nlohmann::json update;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    closed_ = true;
    transport = transport_;
    if (session_ && !session_->ended) {
      session_->status = "exited";
      session_->ended = true;
      update = session_update_locked();
    }
  }
  if (transport && !update.is_null()) {
    Envelope envelope;
    envelope.add_json_item("session", update);
    transport->send_envelope(std::move(envelope));
  }
  return transport ? transport->flush(timeout) : true;
}

Hub::Hub(std::shared_ptr<Client> client, Scope scope) : client_(std::move(client)) {
  stack_.push_back(std::move(scope));
}

std::shared_ptr<Hub> Hub::main() {
  // Never destroyed: threads may still report while the process exits.
  static const auto* hub = new std::shared_ptr<Hub>(std::make_shared<Hub>());
  return *hub;
}

std::shared_ptr<Hub> Hub::current() {
  if (on_owner_thread()) return main();
  // A thread that is not the owner builds its hub once. It keeps the client and scope from that
  // moment, so later bind_client or configure_scope calls on the main hub do not reach it.
  thread_local std::shared_ptr<Hub> own;
  if (!own) {
    auto process = main();
    own = std::make_shared<Hub>(process->client(), process->current_scope());
  }
  return own;
}

std::shared_ptr<Client> Hub::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

void Hub::bind_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

// fn runs with the hub's mutex held, so it must not call back into this hub.
void Hub::configure_scope(const std::function<void(Scope&)>& fn) {
  std::lock_guard lock(mutex_);
  fn(stack_.back());
}

Scope Hub::current_scope() const {
  std::lock_guard lock(mutex_);
  return stack_.back();
}

void Hub::push_scope() {
  std::lock_guard lock(mutex_);
  // The pushed scope starts as a copy of the top scope, and pop_scope never removes the bottom
  // one.
  Scope top = stack_.back();
  stack_.push_back(std::move(top));
}

void Hub::pop_scope() {
  std::lock_guard lock(mutex_);
  if (stack_.size() > 1) stack_.pop_back();
}

void Hub::add_breadcrumb(nlohmann::json breadcrumb) {
  std::lock_guard lock(mutex_);
  // Breadcrumbs are dropped while there is no client or the client is disabled.
  if (!client_ || !client_->is_enabled()) return;
  stack_.back().add_breadcrumb(std::move(breadcrumb), client_->options().max_breadcrumbs);
}

std::optional<std::string> Hub::capture_event(nlohmann::json event) {
  return capture_event(std::move(event), {});
}

std::optional<std::string> Hub::capture_event(nlohmann::json event,
                                              const std::vector<Attachment>& attachments) {
  std::shared_ptr<Client> client;
  Scope scope;
  {
    std::lock_guard lock(mutex_);
    if (!client_) return std::nullopt;
    client = client_;
    // The scope is copied so the client works on it without holding the hub's lock.
    scope = stack_.back();
  }
  return client->capture_event(std::move(event), &scope, attachments);
}

std::shared_ptr<Client> init(ClientOptions options, std::shared_ptr<Transport> transport) {
  // The calling thread becomes the owner, even if another thread claimed ownership earlier.
  owner_thread.store(std::this_thread::get_id());
  auto client = std::make_shared<Client>(std::move(options), std::move(transport));
  Hub::main()->bind_client(client);
  return client;
}

bool close(std::chrono::milliseconds timeout) {
  auto client = Hub::main()->client();
  return client ? client->close(timeout) : true;
}

}  // namespace crash
