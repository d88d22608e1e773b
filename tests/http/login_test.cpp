// post_login against real local servers: cpp-httplib over HTTP and TLS (certificates made by the
// openssl tool for each run), and a raw socket server for replies a proper server will not send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/http/login.hpp"

namespace {

namespace fs = std::filesystem;
using zorvane_ui::http::LoginClientOptions;
using zorvane_ui::http::LoginResponse;
using zorvane_ui::http::post_login;

// Loopback traffic must never go through a proxy of the environment.
const bool kNoProxy = [] {
  // Runs during static initialisation, before any test, so no request in this file picks up a
  // proxy from these variables; the bool exists only so that the lambda runs.
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  return true;
}();

// What a handler saw, shared between the server's thread, which writes it in record, and the test,
// which reads it under the same mutex after the call returns; hits counts requests that reached
// the handler, so a zero proves nothing was sent there.
struct Seen {
  std::mutex mutex;
  std::string method, path, content_type, body;
  int hits = 0;
};

// A cpp-httplib server on 127.0.0.1 with a free port, run on its own thread.
template <class Server>
class Running {
 public:
  // Forwards to the server's constructor, so an SSLServer gets its certificate and key paths here.
  template <class... Args>
  explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {}
  // stop makes listen_after_bind return, so the join cannot wait forever; the joinable check
  // covers a start that never got as far as launching the thread.
  ~Running() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    // A free loopback port chosen by the library; if binding fails, the ASSERT returns from start
    // only and fails the test before any thread exists.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // The wait that follows spins until the server reports running, so the first request is not
    // sent before it listens.
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Public so that tests add handlers before start and read the port after it.
  Server server;
  int port = 0;

 private:
  std::thread thread_;
};

void record(Seen& seen, const httplib::Request& req) {
  std::lock_guard lock(seen.mutex);
  seen.method = req.method;
  seen.path = req.path;
  seen.content_type = req.get_header_value("Content-Type");
  seen.body = req.body;
  ++seen.hits;
}

// Accepts connections one by one and answers each with the same raw bytes, then closes.
class RawServer {
 public:
  // The zeroed address has port 0, so the kernel picks a free one, which getsockname reads back;
  // the serving thread starts last, once fd_ and port are set.
  explicit RawServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ at least every 50 ms, so the join returns soon after; the listening socket
  // is closed only once the thread no longer polls it.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port = 0;

 private:
  // One connection at a time: each is read, answered with response_ and closed before the next
  // accept.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // Read the head and the body the client announced before answering.
      for (;;) {
        // The request is complete once the blank line after the head has arrived and the body
        // announced by Content-Length follows it; for a head whose blank line starts at offset 80
        // and Content-Length: 29, that is 80 + 4 + 29 = 113 bytes. 16 is the length of
        // "Content-Length: ", and stoul stops at the carriage return.
        auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = request.find("Content-Length: ");
          std::size_t need = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
          if (request.size() >= end + 4 + need) break;
        }
        // A client that closes or fails still gets the reply, with whatever was read so far.
        auto n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!write(c, response_.data(), response_.size());
      close(c);
    }
  }
  std::string response_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// No trailing slash: post_login adds /auth/login to the endpoint as it stands.
std::string base(int port, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// Binds to port 0 for a free port, then closes it, so nothing listens there and a connection is
// refused unless another socket takes the port in the meantime.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A proxy for https: takes CONNECT, then relays the tunnel to 127.0.0.1, or misbehaves.
class TunnelProxy {
 public:
  // Relay answers 200 and forwards bytes both ways; AcceptThenDrop answers 200 and closes at once;
  // Refuse answers 403 to every CONNECT.
  enum class Mode { Relay, AcceptThenDrop, Refuse };
  explicit TunnelProxy(Mode mode) : mode_(mode) {
    // SOCK_CLOEXEC keeps these sockets out of child processes, such as the shell the Tls suite
    // runs through std::system.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The accepting thread is joined first, so tunnels_ stops growing before its threads are joined;
  // each tunnel loop also checks stop_ every 50 ms.
  ~TunnelProxy() {
    stop_ = true;
    thread_.join();
    for (auto& t : tunnels_) t.join();
    close(fd_);
  }
  // The proxy itself is spoken to in plain HTTP; TLS runs only inside the tunnel.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Counts CONNECTs answered with 200, so it stays 0 in Refuse mode.
  int tunnels() const { return opened_.load(); }
  int port = 0;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // One thread per connection, so a tunnel that stays open does not hold up the next accept.
      if (c >= 0) tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }

  void tunnel(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = read(c, buf, sizeof buf);
      if (n <= 0) return (void)close(c);
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "CONNECT 127.0.0.1:";
    if (!head.starts_with(prefix) || mode_ == Mode::Refuse) {
      const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!write(c, no.data(), no.size());
      return (void)close(c);
    }
    const std::string yes = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!write(c, yes.data(), yes.size());
    ++opened_;
    if (mode_ == Mode::AcceptThenDrop) return (void)close(c);
    const int target_port = std::stoi(head.substr(prefix.size()));
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_port));
    if (connect(t, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd p[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
      while (!stop_) {
        if (poll(p, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2; ++i) {
          // POLLHUP and POLLERR count too, so a closed side is read, returns 0 or less and ends
          // the tunnel.
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          auto n = read(p[i].fd, buf, sizeof buf);
          // A failed read or a short write on either side ends both directions.
          if (n <= 0 || write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
        }
        if (done) break;
      }
    }
    // t is closed even when connect failed.
    close(t);
    close(c);
  }

  Mode mode_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::vector<std::thread> tunnels_;  // the accepting thread's only
  std::thread thread_;
};

// Connections complete in the kernel's backlog and are never accepted: nothing is ever said.
class SilentListener {
 public:
  // No thread and no accept: the kernel completes each handshake up to the backlog of 8, so the
  // client connects, sends and then waits for a reply until its timeout.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

// The username carries a two-byte UTF-8 character and the password a quote, so the expected body
// shows non-ASCII passed on raw and the quote escaped; the extra expiresIn field is ignored.
TEST(PostLogin, SendsTheRequestAndReadsTheTokens) {
  Seen seen;
  Running<httplib::Server> s;
  s.server.Post(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    record(seen, req);
    res.set_content(R"({"accessToken":"acc","refreshToken":"ref","expiresIn":60})",
                    "application/json");
  });
  s.start();
  auto r = post_login(base(s.port), "zed \xC3\xA9", "p\"w");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (LoginResponse{"acc", "ref"}));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/auth/login");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, "{\"username\":\"zed \xC3\xA9\",\"password\":\"p\\\"w\"}");
}

// The endpoint's trailing slash is kept, so /auth/login makes a double slash in the path; a
// two-string JSON array is read as the access and refresh tokens, in that order.
TEST(PostLogin, EndpointIsUsedAsItStands) {
  Seen seen;
  Running<httplib::Server> s;
  s.server.Post(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    record(seen, req);
    res.set_content(R"(["a","b"])", "application/json");
  });
  s.start();
  auto r = post_login(base(s.port) + "/api/", "", "");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (LoginResponse{"a", "b"}));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.path, "/api//auth/login");
    EXPECT_EQ(seen.body, R"({"username":"","password":""})");
  }
  // Without a scheme nothing is guessed: the request cannot be built and nothing is sent.
  for (std::string endpoint : {std::string("127.0.0.1:") + std::to_string(s.port),
                               std::string("localhost:") + std::to_string(s.port),
                               std::string("ftp://127.0.0.1:") + std::to_string(s.port),
                               std::string(" http://127.0.0.1")}) {
    // Endpoints without a scheme, with an ftp scheme or with a leading space all fail before
    // anything is sent, which the single hit checked below confirms.
    auto failed = post_login(endpoint, "u", "p");
    ASSERT_FALSE(failed.has_value()) << endpoint;
    EXPECT_EQ(failed.error(), "HTTP request failed: builder error") << endpoint;
  }
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.hits, 1);
}

TEST(PostLogin, StatusOutsideSuccessFailsWithCodeAndPhrase) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string error;  // empty: success
  };
  // Only 2xx statuses succeed, so 300 fails; the phrase comes from a fixed table, with 599
  // unknown; a 2xx body without both tokens, or one that is not JSON, is a decoding error; error
  // bodies are decoded by byte order mark and charset, with invalid UTF-8 becoming U+FFFD.
  const Case cases[] = {
      {401, R"({"error":"invalid credentials"})", "application/json",
       R"(Login failed (401 Unauthorized): {"error":"invalid credentials"})"},
      {401, "", "text/plain", "Login failed (401 Unauthorized): "},
      {403, "no", "text/plain", "Login failed (403 Forbidden): no"},
      {500, "boom\n", "text/plain", "Login failed (500 Internal Server Error): boom\n"},
      {503, "later", "text/plain", "Login failed (503 Service Unavailable): later"},
      {599, "odd", "text/plain", "Login failed (599 <unknown status code>): odd"},
      {300, "pick", "text/plain", "Login failed (300 Multiple Choices): pick"},
      {299, R"({"accessToken":"a","refreshToken":"b"})", "application/json", ""},
      {201, R"({"accessToken":"a","refreshToken":"b"})", "application/json", ""},
      {200, R"({"accessToken":"a"})", "application/json",
       "Parse response: error decoding response body"},
      {200, "<html>ok</html>", "text/html", "Parse response: error decoding response body"},
      {200, "", "application/json", "Parse response: error decoding response body"},
      {401,
       std::string("\xFF\xFE"
                   "b\0a\0d\0",
                   8),
       "text/plain; charset=utf-8", "Login failed (401 Unauthorized): bad"},
      {400, "caf\xE9 \xFF", "text/plain; charset=iso-8859-1",
       "Login failed (400 Bad Request): caf\xC3\xA9 \xC3\xBF"},
      {400, "bad \xC3 byte", "text/plain; charset=utf-8",
       "Login failed (400 Bad Request): bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    // A fresh server per case; it is destroyed at the end of each pass, before the case that its
    // handler captures by reference.
    Running<httplib::Server> s;
    s.server.Post("/auth/login", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.content_type.c_str());
    });
    s.start();
    auto r = post_login(base(s.port), "u", "p");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.status << " " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.status;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(PostLogin, RawReplies) {
  struct Case {
    const char* what;
    std::string response;
    std::string error;  // empty: success
  };
  // Replies cpp-httplib will not send: the reason phrase shown is the table's, never the server's;
  // a short error body reads as empty while a short success body fails; without a length, the body
  // runs until close; of two Content-Type headers, the first decides the charset.
  const Case cases[] = {
      {"the server's own phrase does not count",
       "HTTP/1.1 401 Go Away\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope",
       "Login failed (401 Unauthorized): nope"},
      {"truncated error body reads as empty",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial",
       "Login failed (401 Unauthorized): "},
      {"truncated success body is a body error",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"accessToken\":",
       "Parse response: request or response body error"},
      {"broken chunked body is a body error",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n",
       "Parse response: request or response body error"},
      {"body until close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"accessToken\":\"a\",\"refreshToken\":\"b\"}",
       ""},
      {"first content-type counts",
       "HTTP/1.1 418 Teapot\r\nContent-Type: text/plain; charset=latin1\r\nContent-Type: "
       "text/plain; charset=utf-8\r\nContent-Length: 1\r\nConnection: close\r\n\r\n\xE9",
       "Login failed (418 I'm a teapot): \xC3\xA9"},
  };
  for (const auto& c : cases) {
    RawServer server(c.response);
    auto r = post_login(base(server.port), "u", "p");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // The head never arrives: a send failure, not a body failure.
  RawServer hangup("");
  auto r = post_login(base(hangup.port), "u", "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "HTTP request failed: error sending request for url (" + base(hangup.port) +
                           "/auth/login)");
}

TEST(PostLogin, SignInsRunSideBySide) {
  // Each request is answered only once both have arrived: one at a time would never finish.
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  Running<httplib::Server> s;
  s.server.Post("/auth/login", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++arrived;
    arrived_cv.notify_all();
    // wait_for releases the lock while waiting, so the second request can arrive. If the two calls
    // ran one after the other, the first would wait the full 20 s and answer "alone", failing the
    // checks below.
    const bool both =
        arrived_cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
    auto name = nlohmann::json::parse(req.body)["username"].get<std::string>();
    res.set_content(
        nlohmann::json{{"accessToken", name}, {"refreshToken", both ? "both" : "alone"}}.dump(),
        "application/json");
  });
  s.start();
  // Promises carry each callback's result from whichever thread runs it back to the test thread.
  std::promise<std::expected<LoginResponse, std::string>> first, second;
  zorvane_ui::http::post_login_async(base(s.port), "one", "p",
                                     [&](auto r) { first.set_value(std::move(r)); });
  zorvane_ui::http::post_login_async(base(s.port), "two", "p",
                                     [&](auto r) { second.set_value(std::move(r)); });
  EXPECT_EQ(first.get_future().get(), (LoginResponse{"one", "both"}));
  EXPECT_EQ(second.get_future().get(), (LoginResponse{"two", "both"}));

  // A request that cannot be built is answered at once, on the calling thread.
  std::thread::id answered_on;
  // A request with no scheme cannot be built, so the callback runs before post_login_async
  // returns.
  zorvane_ui::http::post_login_async("no-scheme", "u", "p", [&](auto r) {
    answered_on = std::this_thread::get_id();
    EXPECT_EQ(r.error(), "HTTP request failed: builder error");
  });
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(PostLogin, ConnectionRefused) {
  // A refused connection and a missing reply give the same send-failure text.
  const int port = free_port();
  auto r = post_login(base(port), "u", "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "HTTP request failed: error sending request for url (" + base(port) + "/auth/login)");
}

TEST(PostLogin, RedirectIsNotFollowed) {
  Seen seen;
  Running<httplib::Server> s;
  s.server.Post("/auth/login", [&](const httplib::Request&, httplib::Response& res) {
    // The 307 comes back as a failure; the zero hits on /elsewhere show that no second request was
    // made.
    res.set_redirect("/elsewhere", 307);
  });
  s.server.Post("/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
    record(seen, req);
    res.set_content(R"({"accessToken":"a","refreshToken":"b"})", "application/json");
  });
  s.start();
  auto r = post_login(base(s.port), "u", "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Login failed (307 Temporary Redirect): ");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.hits, 0);
}

// A throw-away CA, a server certificate it signed for 127.0.0.1, and a self-signed one.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is named after the process id, so concurrent runs use separate files; dir_ is
    // a pointer so it can be set here and freed in TearDownTestSuite.
    dir_ =
        new fs::path(fs::temp_directory_path() / ("zorvane-http-tls-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=zorvane-test-ca; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
    // The script sits inside double quotes and itself uses only single quotes; all output is
    // discarded, so a failure shows only as a non-zero status.
    const std::string command = "sh -c \"" + script + "\" >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make the test certificates";
  }
  static void TearDownTestSuite() {
    // The error_code keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  static std::string file(const char* name) { return (*dir_ / name).string(); }
  static fs::path* dir_;
};
fs::path* Tls::dir_ = nullptr;

TEST_F(Tls, TrustedCertificateSucceeds) {
  Running<httplib::SSLServer> s(file("server.pem").c_str(), file("server.key").c_str());
  s.server.Post("/auth/login", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"accessToken":"ta","refreshToken":"tr"})", "application/json");
  });
  s.start();
  LoginClientOptions options;
  // The throw-away CA is trusted only through ca_bundle.
  options.ca_bundle = file("ca.pem");
  auto r = post_login(base(s.port, "https"), "u", "p", options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (LoginResponse{"ta", "tr"}));
  // The same server is not trusted by the system's anchors.
  auto untrusted = post_login(base(s.port, "https"), "u", "p");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error(), "HTTP request failed: error sending request for url (" +
                                   base(s.port, "https") + "/auth/login)");
}

TEST_F(Tls, SelfSignedCertificateRefused) {
  Seen seen;
  Running<httplib::SSLServer> s(file("self.pem").c_str(), file("self.key").c_str());
  s.server.Post("/auth/login", [&](const httplib::Request& req, httplib::Response& res) {
    record(seen, req);
    res.set_content(R"({"accessToken":"a","refreshToken":"b"})", "application/json");
  });
  s.start();
  LoginClientOptions options;
  options.ca_bundle = file("ca.pem");
  // Refused both with and without the CA bundle, since that CA did not sign this certificate.
  for (const auto& opts : {LoginClientOptions{}, options}) {
    auto r = post_login(base(s.port, "https"), "u", "secret", opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "HTTP request failed: error sending request for url (" +
                             base(s.port, "https") + "/auth/login)");
  }
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.hits, 0) << "the password must not reach an unverified server";
}

}  // namespace

namespace {

// Releases handlers that hold their answer, before their server goes.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Blocks the calling handler thread until release; open never goes back to false, so later holds
  // return at once.
  void hold() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(PostLogin, AnswersAreBoundedInSizeAndTime) {
  // Declared before s, so the gate outlives the server and its handler threads.
  Gate gate;
  Running<httplib::Server> s;
  auto endless = [](char fill) {
    return [fill](size_t, httplib::DataSink& sink) {
      const std::string block(16384, fill);
      // Each call writes another 16 KiB block and returns the write's result, so the body never
      // ends while writes succeed.
      return sink.write(block.data(), block.size());
    };
  };
  s.server.Post("/endless-answer/auth/login", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", endless(' '));
  });
  s.server.Post("/long-answer/auth/login", [](const httplib::Request&, httplib::Response& res) {
    // 2 << 20 is 2,097,152 bytes of 'a' inside a valid two-string array, so only its size makes it
    // fail.
    res.set_content("[\"" + std::string(2 << 20, 'a') + "\",\"b\"]", "application/json");
  });
  s.server.Post("/endless-error/auth/login", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_chunked_content_provider("text/plain", endless('e'));
  });
  s.server.Post("/stalled-answer/auth/login", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // The 15 bytes of that partial JSON go out, then the handler blocks until gate.release.
      sink.write("{\"accessToken\":", 15);
      gate.hold();
      return false;
    });
  });
  s.start();
  // Header values with bytes that are not UTF-8, including the charset label; the expected error
  // shows the status and body are still read.
  RawServer latin1(
      "HTTP/1.1 401 Unauthorized\r\nContent-Disposition: attachment; filename=\"r\xE9sum\xE9\"\r\n"
      "Content-Type: text/plain; charset=\xE9t\xE9\r\nContent-Length: 4\r\nConnection: close\r\n"
      "\r\nnope");
  SilentListener silent;

  LoginClientOptions quick;
  // One second bounds the silent and stalled cases.
  quick.timeout = std::chrono::seconds(1);
  struct Case {
    const char* what;
    std::string endpoint;
    std::string error;
  };
  const Case cases[] = {
      {"an endless answer is no answer", base(s.port) + "/endless-answer",
       "Parse response: error decoding response body"},
      {"an answer beyond the bound is no answer", base(s.port) + "/long-answer",
       "Parse response: error decoding response body"},
      {"an endless error body shows its beginning", base(s.port) + "/endless-error",
       "Login failed (401 Unauthorized): " + std::string(64 * 1024, 'e')},
      {"header bytes that are not UTF-8", base(latin1.port),
       "Login failed (401 Unauthorized): nope"},
      {"a server that never answers", base(silent.port),
       "HTTP request failed: error sending request for url (" + base(silent.port) + "/auth/login)"},
      {"an answer that stops halfway", base(s.port) + "/stalled-answer",
       "Parse response: request or response body error"},
  };
  for (const auto& c : cases) {
    auto r = post_login(c.endpoint, "u", "p", quick);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // Unblocks the stalled handler so that s can stop when it goes out of scope.
  gate.release();
}

// Behind the proxy, certificates are checked against the target server, not the proxy: the
// self-signed target is still refused, and no request reaches it.
TEST_F(Tls, BehindAProxyOnlyTheServersOwnAnswerCounts) {
  Running<httplib::SSLServer> trusted(file("server.pem").c_str(), file("server.key").c_str());
  trusted.server.Post("/auth/login", [&](const httplib::Request& req, httplib::Response& res) {
    if (nlohmann::json::parse(req.body)["username"] == "wrong") {
      res.status = 401;
      res.set_content("nope", "text/plain");
      return;
    }
    res.set_content(R"({"accessToken":"pa","refreshToken":"pr"})", "application/json");
  });
  trusted.start();
  Seen seen;
  Running<httplib::SSLServer> self_signed(file("self.pem").c_str(), file("self.key").c_str());
  self_signed.server.Post("/auth/login", [&](const httplib::Request& req, httplib::Response& res) {
    record(seen, req);
    res.set_content(R"({"accessToken":"a","refreshToken":"b"})", "application/json");
  });
  self_signed.start();

  using Mode = TunnelProxy::Mode;
  struct Case {
    const char* what;
    Mode mode;
    int port;
    std::string username;
    std::string error;  // empty: the tokens "pa" and "pr"
  };
  // Every failure to reach or verify the target gives this same send-failure text.
  const auto send_failed = [](int port) {
    return "HTTP request failed: error sending request for url (" + base(port, "https") +
           "/auth/login)";
  };
  const Case cases[] = {
      {"through the tunnel", Mode::Relay, trusted.port, "u", ""},
      {"a refusal through the tunnel", Mode::Relay, trusted.port, "wrong",
       "Login failed (401 Unauthorized): nope"},
      {"a bad certificate behind the tunnel", Mode::Relay, self_signed.port, "u",
       send_failed(self_signed.port)},
      {"a tunnel dropped once accepted", Mode::AcceptThenDrop, trusted.port, "u",
       send_failed(trusted.port)},
      {"a tunnel refused", Mode::Refuse, trusted.port, "u", send_failed(trusted.port)},
  };
  for (const auto& c : cases) {
    // A fresh proxy per case, so its tunnel count covers that case alone.
    TunnelProxy proxy(c.mode);
    LoginClientOptions options;
    options.ca_bundle = file("ca.pem");
    options.proxy = proxy.url();
    auto r = post_login(base(c.port, "https"), c.username, "p", options);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, (LoginResponse{"pa", "pr"})) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // A refused CONNECT opens no tunnel, so only the other modes are checked for exactly one.
    if (c.mode != Mode::Refuse) {
      EXPECT_EQ(proxy.tunnels(), 1) << c.what << ": not through the proxy";
    }
  }
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.hits, 0) << "the password must not reach an unverified server";
}

}  // namespace
