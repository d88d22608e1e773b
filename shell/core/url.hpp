#pragma once
// URLs parsed by curl's URL API. A parsed Url keeps curl's normalised form, so what is checked
// is exactly what is later fetched or compared.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class Url {
 public:
  // Absolute URLs only; any scheme is accepted (callers check the scheme they need).
  static std::expected<Url, std::string> parse(std::string_view text);

  const std::string& href() const { return href_; }       // the whole normalised URL
  const std::string& scheme() const { return scheme_; }   // lower case
  const std::string& host() const { return host_; }       // empty when the URL has none
  std::optional<unsigned> port() const { return port_; }  // absent when default or not given
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_credentials() const { return has_credentials_; }

  // "scheme://host[:port]", the port only when it is not the scheme's default. Empty when the URL
  // has no host.
  std::string origin() const;

 private:
  std::string href_, scheme_, host_, path_;
  std::optional<unsigned> port_;
  std::optional<std::string> query_, fragment_;
  bool has_credentials_ = false;
};

}  // namespace shell
