#include "crash/hub.hpp"

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>

namespace crash {

namespace {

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
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The thread that owns the process-wide hub; unset until the client starts or the hub is first
// used, whichever comes first.
std::atomic<std::thread::id> owner_thread{};

bool on_owner_thread() {
  auto self = std::this_thread::get_id();
  std::thread::id unset{};
  if (owner_thread.compare_exchange_strong(unset, self)) return true;
  return unset == self;
}

}  // namespace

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

void Scope::add_breadcrumb(nlohmann::json breadcrumb, std::size_t limit) {
  if (limit == 0) return;
  if (!breadcrumb.contains("timestamp")) breadcrumb["timestamp"] = unix_seconds();
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > limit) breadcrumbs_.pop_front();
}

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

bool Client::is_enabled() const {
  std::lock_guard lock(mutex_);
  return options_.enabled && !options_.dsn.empty() && !closed_;
}

std::optional<std::string> Client::capture_event(nlohmann::json event, const Scope* scope) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    if (!options_.enabled || options_.dsn.empty() || closed_ || !transport_) return std::nullopt;
    transport = transport_;
  }
  if (!event.is_object()) event = nlohmann::json::object();
  if (!event.contains("event_id")) event["event_id"] = new_event_id();
  if (!event.contains("timestamp")) event["timestamp"] = unix_seconds();
  if (!event.contains("platform")) event["platform"] = "native";
  if (!event.contains("release") && !options_.release.empty()) event["release"] = options_.release;
  if (!event.contains("environment")) event["environment"] = options_.environment;
  if (scope) scope->apply_to_event(event);
  std::string id = event["event_id"].get<std::string>();
  transport->send_event(std::move(event));
  return id;
}

bool Client::close(std::chrono::milliseconds timeout) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    closed_ = true;
    transport = transport_;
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
  Scope top = stack_.back();
  stack_.push_back(std::move(top));
}

void Hub::pop_scope() {
  std::lock_guard lock(mutex_);
  if (stack_.size() > 1) stack_.pop_back();
}

void Hub::add_breadcrumb(nlohmann::json breadcrumb) {
  std::lock_guard lock(mutex_);
  if (!client_ || !client_->is_enabled()) return;
  stack_.back().add_breadcrumb(std::move(breadcrumb), client_->options().max_breadcrumbs);
}

std::optional<std::string> Hub::capture_event(nlohmann::json event) {
  std::shared_ptr<Client> client;
  Scope scope;
  {
    std::lock_guard lock(mutex_);
    if (!client_) return std::nullopt;
    client = client_;
    scope = stack_.back();
  }
  return client->capture_event(std::move(event), &scope);
}

std::shared_ptr<Client> init(ClientOptions options, std::shared_ptr<Transport> transport) {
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
