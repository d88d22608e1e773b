#pragma once
// Verification of minisign signatures (Ed25519 through libsodium): the signature over the data
// (over its BLAKE2b-512 hash for "ED" signatures, over the data itself for legacy "Ed" ones),
// the key id, and the global signature over the signature and its trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell::plugins::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a minisign public-key file ("untrusted comment: …" line, then the key line),
  // or that text in base64 as the configuration holds it.
  static std::expected<PublicKey, std::string> parse(std::string_view text);
};

// The key id as minisign prints it: upper-case hex of the little-endian number, no leading
// zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// `signature`: the text of a .minisig file, or that text in base64 (the update feed's form).
// Errors begin with "invalid update signature: ".

// The checks that need no data: the signature's form and that it names `key`. Passing them says
// nothing about the data; it lets a download be refused before a byte of it is fetched.
std::expected<void, std::string> check_signer(const PublicKey& key, std::string_view signature);

std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        std::string_view signature);

// The same over the first `size` bytes of an open file, read in pieces: the hash of an "ED"
// signature streams; a legacy "Ed" one needs the file in memory and is refused over more than
// `legacy_limit` bytes.
std::expected<void, std::string> verify_file(const PublicKey& key, int fd, std::uint64_t size,
                                             std::string_view signature,
                                             std::uint64_t legacy_limit);

}  // namespace shell::plugins::minisign
