#include "shell/plugins/updater/minisign.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

#include "shell/core/format.hpp"

namespace shell::plugins::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The file text, whether given as text or as base64 of the text.
std::string file_text(std::string_view given) {
  if (given.find(kUntrusted) != std::string_view::npos) return std::string(given);
  auto decoded = from_base64(given);
  if (!decoded) return {};
  return std::string(decoded->begin(), decoded->end());
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    out.push_back(digits[*it >> 4]);
    out.push_back(digits[*it & 15]);
  }
  // Without leading zeros, as minisign itself prints it.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : out.substr(first);
}

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view text) {
  const std::string file = file_text(text);
  const auto l = lines(file);
  if (l.size() != 2 || !l[0].starts_with(kUntrusted))
    return std::unexpected(std::string("invalid updater public key: not a minisign public key"));
  auto raw = from_base64(l[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("invalid updater public key: not an Ed25519 key"));
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        std::string_view signature) {
  auto fail = [](std::string_view why) {
    return std::unexpected(format("invalid update signature: {}", why));
  };
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  const std::string file = file_text(signature);
  const auto l = lines(file);
  if (l.size() != 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted))
    return fail("not a minisign signature");
  auto sig = from_base64(l[1]);
  auto global = from_base64(l[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return fail("not a minisign signature");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("unsupported signature algorithm");
  std::array<std::uint8_t, 8> key_id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, key_id.begin());
  if (key_id != key.key_id)
    return fail(format("signed with key {}, but the trusted key is {}", key_id_text(key_id),
                       key_id_text(key.key_id)));
  const std::uint8_t* sig_bytes = sig->data() + 10;

  int ok;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.key.data());
  }
  if (ok != 0) return fail("the signature does not match the package");

  const std::string_view trusted = l[2].substr(kTrusted.size());
  std::vector<std::uint8_t> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the trusted comment was not signed with this key");
  return {};
}

}  // namespace shell::plugins::minisign
