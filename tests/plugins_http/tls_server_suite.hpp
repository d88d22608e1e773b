#pragma once
// Shared by the "http" plug-in suites: a cpp-httplib TLS server on loopback whose certificates
// come from a throw-away CA made once per suite, and the small helpers the fetch commands need.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/plugins_http/plugin_test_support.hpp"

namespace plugin_test {

inline nlohmann::json get_config(const std::string& url) {
  return nlohmann::json{
      {"clientConfig",
       {{"method", "GET"}, {"url", url}, {"headers", nlohmann::json::array()}, {"data", nullptr}}}};
}

inline std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// Bytes that are not text and not a repeat of a short block, so that a lost or moved chunk shows.
inline std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

class TlsServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    certs_ = new TempDir("http-certs");
    ASSERT_TRUE(make_certificates(*certs_)) << "openssl could not make certificates";
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // The server, not yet started: the suite adds its routes, then calls server_->start().
  httplib::SSLServer& make_server() {
    server_ = std::make_unique<Running<httplib::SSLServer>>(certs_->file("server.pem").c_str(),
                                                            certs_->file("server.key").c_str());
    return server_->server;
  }

  std::string url(const std::string& path) const { return server_->base() + path; }

  static inline TempDir* certs_ = nullptr;
  std::unique_ptr<Running<httplib::SSLServer>> server_;
};

}  // namespace plugin_test
