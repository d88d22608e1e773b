/*
 * Simulates the service for tests: a ZeroMQ REP socket answers each request, an XPUB socket
 * publishes frames and counts subscribers, and an optional httplib server serves login, PDF
 * documents and an update feed that answers 204. Each request is answered with the next scripted
 * reply if one is queued, otherwise with a per-kind default, built from the shared
 * IdentifyStateSync. start binds the sockets and launches one serving thread that does all socket
 * I/O. Public methods on test threads touch Impl's fields only under `mutex` and signal through
 * `changed`, which every waiter shares. publish queues frames in the outbox, wakes the serving
 * thread through an eventfd and blocks until they are sent. A successful login or sign-out reply
 * also updates the stored auth info and, with auto-publish on, publishes a matching PubData right
 * after the reply.
 */
#include "agent_sim.hpp"

#include <google/protobuf/util/json_util.h>
#include <httplib.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace agent_sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Appends ZeroMQ's text for the current errno to a label, for start's error results.
std::string zmq_text(const char* what) {
  return std::string(what) + ": " + zmq_strerror(zmq_errno());
}

// A request with no payload set, or any other payload, counts as Other.
RequestKind kind_of(const ::RequestData& request) {
  switch (request.payload_case()) {
    case ::RequestData::kIdentify:
      return RequestKind::Identify;
    case ::RequestData::kLogin:
      return RequestKind::Login;
    case ::RequestData::kSignOut:
      return RequestKind::SignOut;
    default:
      return RequestKind::Other;
  }
}

// A one-page PDF, served for the sample session's attachments.
std::string tiny_pdf(const std::string& title) {
  // The stream's /Length is computed from the actual text, so it stays correct for any title.
  std::string text = "BT /F1 18 Tf 72 720 Td (" + title + ") Tj ET";
  std::ostringstream pdf;
  pdf << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      << "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      << "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
      << "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
      << "4 0 obj<</Length " << text.size() << ">>stream\n"
      << text << "\nendstream endobj\n"
      << "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
      << "trailer<</Root 1 0 R>>\n%%EOF\n";
  return pdf.str();
}

}  // namespace

// Seven bits per byte: 127 needs 1 byte, 128 needs 2, and 16384 needs 3.
std::size_t varint_size(std::size_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Base 128, low bits first, with the high bit set on every byte but the last: 300 becomes 0xAC
// 0x02.
void append_varint(std::string& out, std::size_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7F) | 0x80));
  out.push_back(static_cast<char>(value));
}

// Appends unknown-field padding so the frame is exactly `size` bytes when possible. Worked
// example, a 10-byte frame padded to 140: a 1-byte length would have to be 128, which needs 2
// bytes, and a 2-byte length would have to be 127, which needs 1. No single field fits, so
// "\x7A\x00" is added first. That leaves 12 bytes, then 1 key byte, 1 length byte and 126 padding
// bytes, totalling 140. If `size` is too small, the frame comes back shorter than asked.
std::string padded_frame(std::string frame, std::size_t size) {
  // One field: key 0x7A (field 15, length-delimited), the length as a varint, that many bytes.
  // Right below a length whose varint grows no single field fits exactly; an empty field of
  // two bytes in front moves past that gap.
  for (int fields = 0; fields < 2; ++fields) {
    for (std::size_t length_size = 1; length_size <= 10; ++length_size) {
      // Longer length fields only need more room, so there is no point trying them.
      if (size < frame.size() + 1 + length_size) break;
      const std::size_t length = size - frame.size() - 1 - length_size;
      if (varint_size(length) != length_size) continue;
      frame.push_back('\x7A');
      append_varint(frame, length);
      frame.append(length, 'p');
      return frame;
    }
    if (size < frame.size() + 2) break;
    frame.append("\x7A\x00", 2);
  }
  return frame;
}

std::string_view kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::Identify:
      return "identify";
    case RequestKind::Login:
      return "login";
    case RequestKind::SignOut:
      return "sign-out";
    case RequestKind::Other:
      break;
  }
  return "other";
}

// State shared between the test's threads, the serving thread and the HTTP handlers.
struct AgentSim::Impl {
  Options options;

  // Guards every field here except the socket handles, `stopping` and the threads. It is mutable
  // so the const getters can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ::IdentifyStateSync state;
  // The reply used for a kind whenever `scripted` is empty. Each scripted reply is used once, by
  // the next request of any kind.
  std::map<RequestKind, Reply> defaults;
  std::deque<Reply> scripted;
  bool auto_publish = true;
  ::AuthInfo login_user = AgentSim::sample_user();
  // Maps each access token from serve_login to its user, so a Login request carrying that token
  // publishes that user.
  std::map<std::string, ::AuthInfo> token_users;
  std::deque<std::string> outbox;
  // Every published frame gets the next number from `queued`. A publisher waits until `sent`
  // reaches its number.
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  // Counts subscribe messages minus unsubscribe messages seen on the XPUB socket.
  std::size_t subscribers = 0;
  std::vector<ReceivedRequest> requests;
  bool started = false;
  // -1 until the first bind. Later starts reuse the bound port, so a restart keeps the endpoints.
  int rep_port = -1;
  int pub_port = -1;

  // Owned by start/stop; used by the serving thread in between.
  void* context = nullptr;
  void* rep = nullptr;
  void* pub = nullptr;
  int wake = -1;  // written by publish: the serving thread sends at once, not at its next poll
  std::thread thread;
  // Atomic because serve reads it without taking the mutex.
  std::atomic<bool> stopping{false};

  struct HttpUser {
    std::string password;
    ::AuthInfo user;
  };
  std::unique_ptr<httplib::Server> http;
  std::thread http_thread;
  int http_port = -1;
  std::map<std::string, HttpUser> http_users;
  std::deque<HttpReply> http_scripted;
  std::vector<std::string> http_bodies;
  // Numbers each successful HTTP login, making tokens unique.
  std::uint64_t tokens_issued = 0;

  // Stops the serving thread and sockets first, then the HTTP server. Stopping the server makes
  // listen return, so the join can finish.
  ~Impl() {
    stop();
    if (http) {
      http->stop();
      if (http_thread.joinable()) http_thread.join();
    }
  }

  // Parses the port after the last ':' of the bound endpoint, which is needed when a wildcard port
  // was requested. Gives -1 if the endpoint cannot be read.
  static int bound_port(void* socket) {
    char endpoint[256];
    std::size_t size = sizeof endpoint;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) return -1;
    std::string text(endpoint);
    return std::atoi(text.substr(text.rfind(':') + 1).c_str());
  }

  // A negative port disables HTTP. A server that is already running is kept, so restart leaves
  // HTTP up. Port 0 binds any free port.
  std::expected<void, std::string> start_http() {
    if (options.http_port < 0 || http) return {};
    http = std::make_unique<httplib::Server>();
    http->Post("/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
      serve_login(req, res);
    });
    // Only names made of letters, digits, '.', '_' and '-' and ending in ".pdf" match. The
    // captured name becomes the PDF's title.
    http->Get(R"(/documents/([A-Za-z0-9._-]+\.pdf))",
              [](const httplib::Request& req, httplib::Response& res) {
                res.set_content(tiny_pdf(req.matches[1]), "application/pdf");
              });
    // A development update feed that never offers an update.
    http->Get("/update.json",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    int port = options.http_port;
    if (port == 0) {
      port = http->bind_to_any_port(options.host);
      if (port < 0) return std::unexpected(std::string("HTTP bind failed"));
    } else if (!http->bind_to_port(options.host, port)) {
      return std::unexpected("HTTP bind failed on port " + std::to_string(port));
    }
    http_port = port;
    http_thread = std::thread([this] { http->listen_after_bind(); });
    return {};
  }

  // The body is recorded and a scripted reply is taken under the lock, but the delay and the
  // response happen outside it, so a slow reply does not hold up the simulator. Without a script,
  // malformed input gets 400, an unknown user or wrong password gets 401, and success gets 200
  // with tokens. The third successful login, by "ann", gets "access-3-ann" and "refresh-3-ann".
  void serve_login(const httplib::Request& req, httplib::Response& res) {
    std::optional<HttpReply> scripted_reply;
    {
      std::lock_guard lock(mutex);
      http_bodies.push_back(req.body);
      if (!http_scripted.empty()) {
        scripted_reply = std::move(http_scripted.front());
        http_scripted.pop_front();
      }
      changed.notify_all();
    }
    if (scripted_reply) {
      std::this_thread::sleep_for(scripted_reply->delay);
      res.status = scripted_reply->status;
      res.set_content(scripted_reply->body, scripted_reply->content_type.c_str());
      return;
    }
    // With exceptions off, unparseable JSON yields a discarded value. That value is not an object,
    // so it gets 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
        !body.contains("password") || !body["password"].is_string()) {
      res.status = 400;
      res.set_content(R"({"message":"Bad request"})", "application/json");
      return;
    }
    const auto username = body["username"].get<std::string>();
    // Held to the end, covering the user lookup, `tokens_issued` and `token_users`.
    std::lock_guard lock(mutex);
    auto user = http_users.find(username);
    if (user == http_users.end() || user->second.password != body["password"].get<std::string>()) {
      res.status = 401;
      res.set_content(R"({"message":"Invalid username or password"})", "application/json");
      return;
    }
    const auto n = std::to_string(++tokens_issued);
    const std::string access = "access-" + n + "-" + username;
    token_users[access] = user->second.user;
    nlohmann::ordered_json reply{{"accessToken", access},
                                 {"refreshToken", "refresh-" + n + "-" + username}};
    res.status = 200;
    res.set_content(reply.dump(), "application/json");
  }

  // HTTP starts first, so its port is known when the API endpoint is filled in below.
  std::expected<void, std::string> start() {
    if (auto h = start_http(); !h) return h;
    std::lock_guard lock(mutex);
    // Starting again while already running does nothing.
    if (started) return {};
    // With its own login API, the service reports that API unless told otherwise.
    if (http_port >= 0 && state.api_endpoint().empty()) {
      state.set_api_endpoint("http://" + options.host + ":" + std::to_string(http_port));
    }
    context = zmq_ctx_new();
    if (!context) return std::unexpected(zmq_text("context"));
    rep = zmq_socket(context, ZMQ_REP);
    pub = zmq_socket(context, ZMQ_XPUB);
    int one = 1;
    int zero = 0;
    // With VERBOSER the XPUB socket passes on every subscribe and unsubscribe, repeats included,
    // so drain_subscriptions sees each one.
    zmq_setsockopt(pub, ZMQ_XPUB_VERBOSER, &one, sizeof one);
    zmq_setsockopt(pub, ZMQ_SNDHWM, &kPubSendHighWaterMark, sizeof kPubSendHighWaterMark);
    // Linger 0 lets zmq_ctx_term return without waiting on unsent messages.
    zmq_setsockopt(rep, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(pub, ZMQ_LINGER, &zero, sizeof zero);
    // A port bound earlier wins over the configured one, and port 0 binds with the "*" wildcard.
    // Returns error text, or an empty string on success.
    auto bind = [&](void* socket, int& port, int wanted, const char* what) -> std::string {
      const int p = port >= 0 ? port : wanted;
      std::string endpoint =
          "tcp://" + options.host + ":" + (p == 0 ? std::string("*") : std::to_string(p));
      if (zmq_bind(socket, endpoint.c_str()) != 0) return zmq_text(what);
      port = bound_port(socket);
      return {};
    };
    std::string error = bind(rep, rep_port, options.rep_port, "REP bind");
    if (error.empty()) error = bind(pub, pub_port, options.pub_port, "PUB bind");
    if (!error.empty()) {
      close_sockets();
      return std::unexpected(error);
    }
    // Nonblocking, so the read in serve can never stall the loop.
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      close_sockets();
      return std::unexpected(std::string("eventfd failed"));
    }
    // Fresh sockets start with no subscribers.
    subscribers = 0;
    stopping = false;
    started = true;
    thread = std::thread([this] { serve(); });
    return {};
  }

  // zmq_ctx_term is retried while a signal interrupts it.
  void close_sockets() {
    if (rep) zmq_close(rep);
    if (pub) zmq_close(pub);
    rep = pub = nullptr;
    if (context) {
      while (zmq_ctx_term(context) != 0 && zmq_errno() == EINTR) {
      }
    }
    context = nullptr;
  }

  // `started` is checked under the lock, but the join happens without it, because the serving
  // thread takes the mutex in flush_outbox and answer. Afterwards any blocked publishers and
  // waiters are released.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (!started) return;
    }
    stopping = true;
    if (thread.joinable()) thread.join();
    close_sockets();
    std::lock_guard lock(mutex);
    started = false;
    close(wake);
    wake = -1;
    outbox.clear();
    sent = queued;  // nothing more will be sent; waiters see `started` false
    subscribers = 0;
    changed.notify_all();
  }

  // With the mutex held (the descriptor lives while `started`).
  void wake_server() const {
    const std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  // Returns false if not running. If `queued` was 4, this frame is number 5 and the call blocks
  // until `sent` reaches 5. Returning `started` reports false when a stop ended the wait.
  bool publish(std::string frame) {
    std::unique_lock lock(mutex);
    if (!started) return false;
    outbox.push_back(std::move(frame));
    const std::uint64_t id = ++queued;
    wake_server();
    changed.wait(lock, [&] { return sent >= id; });
    return started;
  }

  // One wake for the whole burst, then a wait for its last frame. An empty burst waits only for
  // frames queued before it.
  bool publish_burst(std::vector<std::string> frames) {
    std::unique_lock lock(mutex);
    if (!started) return false;
    for (auto& frame : frames) outbox.push_back(std::move(frame));
    queued += frames.size();
    const std::uint64_t last = queued;
    wake_server();
    changed.wait(lock, [&] { return sent >= last; });
    return started;
  }

  // Runs on the serving thread only.
  void flush_outbox() {
    // The frames are swapped out under the lock and sent without it, so publishers can keep
    // queuing while they go out.
    std::deque<std::string> frames;
    {
      std::lock_guard lock(mutex);
      frames.swap(outbox);
    }
    if (frames.empty()) return;
    for (const auto& frame : frames) zmq_send(pub, frame.data(), frame.size(), 0);
    std::lock_guard lock(mutex);
    sent += frames.size();
    changed.notify_all();
  }

  // Serving thread only. This path bypasses the outbox and its counters.
  void send_now(const ::PubData& message) {
    std::string frame = message.SerializeAsString();
    zmq_send(pub, frame.data(), frame.size(), 0);
  }

  // A reply held back until `due`.
  struct Pending {
    std::string frame;
    Clock::time_point due;
    std::optional<::PubData> after;  // published once the reply has gone out
  };

  // A frame that does not parse keeps the kind that ReceivedRequest starts with.
  Pending answer(const std::string& frame) {
    ReceivedRequest received;
    received.frame = frame;
    if (received.message.ParseFromString(frame)) received.kind = kind_of(received.message);
    std::lock_guard lock(mutex);
    Reply reply;
    // With neither a scripted reply nor a default, a default-constructed Reply is used.
    if (!scripted.empty()) {
      reply = std::move(scripted.front());
      scripted.pop_front();
    } else if (auto it = defaults.find(received.kind); it != defaults.end()) {
      reply = it->second;
    }
    Pending pending;
    pending.due = Clock::now() + reply.delay;
    ::ResponseData response;
    bool success = false;  // a reply the client takes as success for login and sign-out
    switch (reply.kind) {
      case Reply::Kind::Default:
        if (received.kind == RequestKind::Identify) {
          *response.mutable_state_sync() = state;
        } else {
          // Identify gets the stored state, Other gets status -1, and login and sign-out get 0,
          // which counts as success.
          response.set_status(received.kind == RequestKind::Other ? -1 : 0);
          success = true;
        }
        pending.frame = response.SerializeAsString();
        break;
      case Reply::Kind::Status:
        response.set_status(reply.status);
        pending.frame = response.SerializeAsString();
        success = reply.status == 0;
        break;
      case Reply::Kind::StateSync:
        *response.mutable_state_sync() = state;
        pending.frame = response.SerializeAsString();
        break;
      // The frame stays empty, so a zero-byte reply is sent.
      case Reply::Kind::Empty:
        success = true;
        break;
      case Reply::Kind::NoPayload:
        pending.frame = std::string("\x78\x01", 2);  // field 15, unknown to every decoder
        success = true;
        break;
      // Raw bytes never count as success, so they trigger no auto-publish.
      case Reply::Kind::Raw:
        pending.frame = reply.raw;
        break;
    }
    // The stored state changes right away, so a later identify already sees the user. The PubData
    // goes out only after the reply.
    if (success && auto_publish && received.kind == RequestKind::Login) {
      auto user = token_users.find(received.message.login().access_token());
      const ::AuthInfo& info = user != token_users.end() ? user->second : login_user;
      *state.mutable_auth_info() = info;
      ::PubData pub_data;
      *pub_data.mutable_auth_info() = info;
      pending.after = pub_data;
    } else if (success && auto_publish && received.kind == RequestKind::SignOut) {
      state.clear_auth_info();
      ::PubData pub_data;
      pub_data.set_auth_logged_out(true);
      pending.after = pub_data;
    }
    // Padding applies to every reply kind, the empty reply included.
    if (reply.pad_to > 0) pending.frame = padded_frame(std::move(pending.frame), reply.pad_to);
    // Recording the request and notifying wakes wait_for_requests.
    requests.push_back(std::move(received));
    changed.notify_all();
    return pending;
  }

  // Each XPUB message starts with 1 for subscribe or 0 for unsubscribe. The count never drops
  // below zero.
  void drain_subscriptions() {
    while (true) {
      zmq_msg_t message;
      zmq_msg_init(&message);
      if (zmq_msg_recv(&message, pub, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&message);
        return;
      }
      if (zmq_msg_size(&message) >= 1) {
        const auto first = static_cast<const unsigned char*>(zmq_msg_data(&message))[0];
        std::lock_guard lock(mutex);
        if (first == 1) {
          ++subscribers;
        } else if (first == 0 && subscribers > 0) {
          --subscribers;
        }
        changed.notify_all();
      }
      zmq_msg_close(&message);
    }
  }

  // Each pass sends queued publications, then the due reply and its publication, then polls for at
  // most 5 ms.
  void serve() {
    std::optional<Pending> pending;
    while (!stopping.load()) {
      flush_outbox();
      // A REP socket must send its reply before it can receive again. So while a reply is pending,
      // the REP item is left out of the poll and no request is read.
      if (pending && Clock::now() >= pending->due) {
        zmq_send(rep, pending->frame.data(), pending->frame.size(), 0);
        if (pending->after) send_now(*pending->after);
        pending.reset();
      }
      zmq_pollitem_t items[3] = {
          {pub, 0, ZMQ_POLLIN, 0}, {nullptr, wake, ZMQ_POLLIN, 0}, {rep, 0, ZMQ_POLLIN, 0}};
      long timeout = 5;
      if (pending) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(pending->due - Clock::now());
        // The timeout stays between 0 and 5 ms, so a due reply goes out on time and `stopping` is
        // checked often.
        timeout = std::clamp<long>(left.count(), 0, 5);
      }
      // A failed poll, such as one interrupted by a signal, just loops again.
      if (zmq_poll(items, pending ? 2 : 3, timeout) < 0) continue;
      if (items[0].revents & ZMQ_POLLIN) drain_subscriptions();
      // Reading resets the eventfd counter, so the next poll does not wake at once.
      if (items[1].revents & ZMQ_POLLIN) {
        std::uint64_t count = 0;
        (void)!read(wake, &count, sizeof count);
      }
      if (!pending && (items[2].revents & ZMQ_POLLIN)) {
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, rep, ZMQ_DONTWAIT) >= 0) {
          std::string frame(static_cast<const char*>(zmq_msg_data(&message)),
                            zmq_msg_size(&message));
          pending = answer(frame);
        }
        zmq_msg_close(&message);
      }
    }
  }
};

// Clear leaves only the version. By default, identify therefore reports no user and no session,
// and start fills in the API endpoint when HTTP runs.
AgentSim::AgentSim(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->state = sample_state("");
  impl_->state.Clear();
  impl_->state.set_version(66048);
}

AgentSim::~AgentSim() = default;

std::expected<void, std::string> AgentSim::start() {
  return impl_->start();
}
void AgentSim::stop() {
  impl_->stop();
}
// Ports bound before are reused, and the HTTP server keeps running.
std::expected<void, std::string> AgentSim::restart() {
  impl_->stop();
  return impl_->start();
}
bool AgentSim::started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started;
}

int AgentSim::rep_port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rep_port;
}
int AgentSim::pub_port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pub_port;
}
int AgentSim::http_port() const {
  return impl_->http_port;
}
std::string AgentSim::rep_endpoint() const {
  return "tcp://" + impl_->options.host + ":" + std::to_string(rep_port());
}
std::string AgentSim::pub_endpoint() const {
  return "tcp://" + impl_->options.host + ":" + std::to_string(pub_port());
}
std::string AgentSim::http_base_url() const {
  return "http://" + impl_->options.host + ":" + std::to_string(http_port());
}

::IdentifyStateSync AgentSim::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}
void AgentSim::set_state(const ::IdentifyStateSync& state) {
  std::lock_guard lock(impl_->mutex);
  impl_->state = state;
}
// `change` runs with the mutex held, so it must not call any other method that locks it.
void AgentSim::update_state(const std::function<void(::IdentifyStateSync&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->state);
}

::AuthInfo AgentSim::sample_user() {
  ::AuthInfo user;
  user.set_user_id("u-1001");
  user.set_username("candidate");
  auto* meta = user.mutable_meta();
  meta->set_email("candidate@school.example");
  meta->set_school("Northside High");
  meta->set_first_name("Alex");
  meta->set_last_name("Morgan");
  return user;
}

::IdentifyStateSync AgentSim::sample_state(const std::string& api_endpoint) {
  ::IdentifyStateSync state;
  state.set_version(66048);
  state.set_conn_status(true);
  state.set_api_endpoint(api_endpoint);
  *state.mutable_auth_info() = sample_user();
  auto* data = state.mutable_session()->mutable_data();
  data->set_state(::SESSION_STATE_IDLE);
  data->set_id("sess-2048");
  data->set_name("Mathematics final exam");
  // Document URLs point at the given API, so with HTTP running they reach the /documents route.
  const std::string documents = api_endpoint.empty() ? "https://localhost" : api_endpoint;
  auto* first = data->add_attachments();
  first->set_name("Exam instructions.pdf");
  first->set_size(48213);
  first->set_url(documents + "/documents/exam-instructions.pdf");
  auto* second = data->add_attachments();
  second->set_name("Formula sheet.pdf");
  second->set_size(120544);
  second->set_url(documents + "/documents/formula-sheet.pdf");
  data->set_form_url("https://localhost/forms/sess-2048");
  // The schedule follows the wall clock: the session starts in one hour and ends in three.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  data->set_scheduled_start_time(now + 3600 * 1000);
  data->set_scheduled_end_time(now + 3 * 3600 * 1000);
  return state;
}

// Replaces this kind's default reply. push_reply queues a one-shot reply that takes precedence.
void AgentSim::set_reply(RequestKind kind, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults[kind] = std::move(reply);
}
void AgentSim::push_reply(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted.push_back(std::move(reply));
}
void AgentSim::set_auto_publish(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->auto_publish = on;
}
void AgentSim::set_login_user(const ::AuthInfo& user) {
  std::lock_guard lock(impl_->mutex);
  impl_->login_user = user;
}

bool AgentSim::publish(const ::PubData& message) {
  return impl_->publish(message.SerializeAsString());
}
bool AgentSim::publish_raw(std::string frame) {
  return impl_->publish(std::move(frame));
}
bool AgentSim::publish_padded(const ::PubData& message, std::size_t size) {
  return impl_->publish(padded_frame(message.SerializeAsString(), size));
}
bool AgentSim::publish_burst(std::vector<std::string> frames) {
  return impl_->publish_burst(std::move(frames));
}

std::size_t AgentSim::subscribers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->subscribers;
}
// Returns false if fewer than `count` subscribers appear before the timeout.
bool AgentSim::wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->subscribers >= count; });
}

std::vector<ReceivedRequest> AgentSim::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}
bool AgentSim::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}
void AgentSim::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

// Without an explicit user, the id is "u-" plus the username, for example "u-ann". Adding the same
// username again replaces the entry.
void AgentSim::add_http_user(const std::string& username, const std::string& password,
                             std::optional<::AuthInfo> user) {
  ::AuthInfo info;
  if (user) {
    info = *user;
  } else {
    info.set_user_id("u-" + username);
    info.set_username(username);
  }
  std::lock_guard lock(impl_->mutex);
  impl_->http_users[username] = Impl::HttpUser{password, info};
}
void AgentSim::push_http_reply(HttpReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->http_scripted.push_back(std::move(reply));
}
std::vector<std::string> AgentSim::http_bodies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->http_bodies;
}

}  // namespace agent_sim
