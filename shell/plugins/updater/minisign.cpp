/*
 * Parses minisign public keys and signatures and checks them with libsodium's Ed25519. Key and
 * signature text both pass through file_text, which accepts the file itself or base64 of it, and
 * then through lines, which splits it. parse_signature checks the form and the key id, and check
 * verifies the signature over a message and the global signature over that signature and its
 * trusted comment. verify and verify_file choose the message: the data itself for legacy "Ed"
 * signatures, or its unkeyed 64-byte BLAKE2b hash for "ED" ones, which verify_file computes from
 * 64 KiB pieces of the file.
 */
#include "shell/plugins/updater/minisign.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <optional>
#include <vector>

#include "shell/core/format.hpp"

namespace shell::plugins::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // The buffer size is a bound above the decoded length: 8 characters give 9 bytes of room for at
  // most 6 decoded bytes, and the extra 3 cover input whose length is not a multiple of 4.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Spaces, tabs and line breaks are skipped. Any other character stops decoding early, so `end`
  // falls short of the text's end and the whole value is refused rather than taken in part.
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
  // Text that holds the untrusted-comment marker anywhere is taken as the file itself; anything
  // else must be base64.
  if (given.find(kUntrusted) != std::string_view::npos) return std::string(given);
  auto decoded = from_base64(given);
  // An empty result splits into no lines, so the caller's line-count check refuses it.
  if (!decoded) return {};
  return std::string(decoded->begin(), decoded->end());
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Walking from the last byte puts the last byte in the most significant digits: {0x34, 0x12, 0,
  // 0, 0, 0, 0, 0} gives "0000000000001234", which becomes "1234" below. All-zero bytes give "0".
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
  // The decoded key is 42 bytes: the two-byte algorithm "Ed", the 8-byte key id at offsets 2 to 9,
  // and the 32-byte Ed25519 key at 10 to 41, which the copies below take apart.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("invalid updater public key: not an Ed25519 key"));
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

namespace {

// `sig` points 10 bytes into `raw`, at the 64-byte Ed25519 signature. A moved vector keeps its
// buffer, so moving the struct keeps the pointer on its own bytes; a copy would still point into
// the source's bytes.
struct Signature {
  bool prehashed = false;
  const std::uint8_t* sig = nullptr;  // into `raw`
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> global;
  std::string trusted;
};

std::unexpected<std::string> failure(std::string_view why) {
  return std::unexpected(format("invalid update signature: {}", why));
}

std::expected<Signature, std::string> parse_signature(const PublicKey& key,
                                                      std::string_view signature) {
  // sodium_init must run before the libsodium calls below. A negative result means it failed; a
  // positive one only means it had already run.
  if (sodium_init() < 0) return failure("libsodium could not be initialised");
  const std::string file = file_text(signature);
  const auto l = lines(file);
  // The four lines are the untrusted comment, the base64 signature, the trusted comment and the
  // base64 global signature.
  if (l.size() != 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted))
    return failure("not a minisign signature");
  auto sig = from_base64(l[1]);
  auto global = from_base64(l[3]);
  // 74 bytes are the two-byte algorithm, the 8-byte key id and the 64-byte signature; the global
  // signature is a bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return failure("not a minisign signature");
  Signature out;
  out.prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!out.prehashed && !legacy) return failure("unsupported signature algorithm");
  std::array<std::uint8_t, 8> key_id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, key_id.begin());
  // The key id is compared before any cryptography, which is what lets check_signer refuse a
  // download early.
  if (key_id != key.key_id)
    return failure(format("signed with key {}, but the trusted key is {}", key_id_text(key_id),
                          key_id_text(key.key_id)));
  out.raw = std::move(*sig);
  out.sig = out.raw.data() + 10;
  out.global = std::move(*global);
  // Only the text after the prefix is kept, because that text is what the global signature covers.
  out.trusted = std::string(l[2].substr(kTrusted.size()));
  return out;
}

// The signature over `message` (the package, or its hash), then the trusted comment.
std::expected<void, std::string> check(const PublicKey& key, const Signature& s,
                                       std::span<const std::uint8_t> message) {
  if (crypto_sign_verify_detached(s.sig, message.data(), message.size(), key.key.data()) != 0)
    return failure("the signature does not match the package");
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // neither can be paired with another's and still verify.
  std::vector<std::uint8_t> signed_comment(s.sig, s.sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), s.trusted.begin(), s.trusted.end());
  if (crypto_sign_verify_detached(s.global.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return failure("the trusted comment was not signed with this key");
  return {};
}

}  // namespace

std::expected<void, std::string> check_signer(const PublicKey& key, std::string_view signature) {
  auto s = parse_signature(key, signature);
  if (!s) return std::unexpected(s.error());
  return {};
}

std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        std::string_view signature) {
  auto s = parse_signature(key, signature);
  if (!s) return std::unexpected(s.error());
  // Legacy signatures cover the data itself. "ED" ones cover its BLAKE2b hash with no key and the
  // maximum 64-byte output.
  if (!s->prehashed) return check(key, *s, data);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return check(key, *s, hash);
}

std::expected<void, std::string> verify_file(const PublicKey& key, int fd, std::uint64_t size,
                                             std::string_view signature,
                                             std::uint64_t legacy_limit) {
  auto s = parse_signature(key, signature);
  if (!s) return std::unexpected(s.error());
  auto read_at = [fd](std::uint8_t* to, std::size_t n, std::uint64_t at) -> bool {
    std::size_t done = 0;
    while (done < n) {
      // pread reads at an explicit offset, so the descriptor's own position is neither used nor
      // changed.
      const ssize_t got = ::pread(fd, to + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      // A zero return means the file ended before `n` bytes were read, and that fails the read as
      // a whole.
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  };
  if (!s->prehashed) {
    // The signature covers the package itself: it must be read whole.
    if (size > legacy_limit)
      return failure(
          format("a legacy signature is not verified over more than {} bytes", legacy_limit));
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    if (!read_at(data.data(), data.size(), 0)) return failure("the package could not be read");
    return check(key, *s, data);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (std::uint64_t at = 0; at < size;) {
    // Each piece is at most 64 KiB: 150000 bytes are hashed as 65536, 65536 and 18928.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    if (!read_at(buffer.data(), n, at)) return failure("the package could not be read");
    crypto_generichash_update(&state, buffer.data(), n);
    at += n;
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check(key, *s, hash);
}

}  // namespace shell::plugins::minisign
