#pragma once
// Shared by the plug-in suites: calling a plug-in command and waiting for its one answer, a
// throw-away CA with a server certificate for 127.0.0.1 made by the openssl tool, and
// cpp-httplib servers on loopback ports.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/core/ipc.hpp"
#include "shell/core/plugin.hpp"

namespace plugin_test {

namespace fs = std::filesystem;

// Loopback traffic must never go through a proxy of the environment.
inline const bool kNoProxy = [] {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  return true;
}();

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the answer, or the error value
};

// A command in flight: its answer arrives from whatever thread answers it.
class Pending {
 public:
  Pending() : promise_(std::make_shared<std::promise<shell::IpcAnswer>>()) {
    future_ = promise_->get_future();
  }
  shell::IpcReply reply() const {
    auto p = promise_;
    return shell::IpcReply([p](shell::IpcAnswer a) { p->set_value(std::move(a)); });
  }
  // Fails the test (and answers an error) when nothing comes within the time.
  Answer get(std::chrono::seconds within = std::chrono::seconds(30)) {
    if (future_.wait_for(within) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << within.count() << " s";
      return {false, "timeout"};
    }
    auto a = future_.get();
    return {a.ok, nlohmann::json::parse(a.json)};
  }
  bool ready() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::shared_ptr<std::promise<shell::IpcAnswer>> promise_;
  std::future<shell::IpcAnswer> future_;
};

inline Pending start(shell::Plugin& plugin, const std::string& command, nlohmann::json args,
                     const shell::acl::CommandScope* scope = nullptr) {
  Pending pending;
  shell::PluginCall call{"plugin:" + std::string(plugin.name()) + "|" + command, std::move(args),
                         shell::IpcCaller{"main", "main", "zorui://localhost"}, scope,
                         pending.reply()};
  EXPECT_TRUE(plugin.invoke(command, call)) << command;
  return pending;
}

inline Answer call(shell::Plugin& plugin, const std::string& command, nlohmann::json args,
                   const shell::acl::CommandScope* scope = nullptr) {
  return start(plugin, command, std::move(args), scope).get();
}

// A folder of its own under the temporary directory, removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("zorvane-" + tag + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// ca.pem / server.pem / server.key for 127.0.0.1, and self.pem / self.key (self-signed).
inline bool make_certificates(const TempDir& dir) {
  const std::string script =
      "set -e; cd '" + dir.path().string() +
      "'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=zorvane-test-ca; "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1; "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
  return std::system(("sh -c \"" + script + "\" >/dev/null 2>&1").c_str()) == 0;
}

// A cpp-httplib server on 127.0.0.1 with a free port, run on its own thread.
template <class Server>
class Running {
 public:
  template <class... Args>
  explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {}
  ~Running() { stop(); }
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base(const char* scheme = "https") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }
  Server server;
  int port = 0;

 private:
  std::thread thread_;
};

}  // namespace plugin_test
