// minisign public keys and signatures (https://jedisct1.github.io/minisign/), checked with libsodium.
//
// A public key file has two lines: an untrusted comment, then base64 of "Ed", the 8-byte key id and the
// 32-byte Ed25519 key. A signature file has four: an untrusted comment; base64 of the algorithm id ("Ed":
// Ed25519 over the message, "ED": Ed25519 over the message's BLAKE2b-512 digest), the key id and the 64-byte
// signature; "trusted comment: " and the trusted comment; base64 of the global signature, Ed25519 over the
// 64 signature bytes followed by the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result/result.hpp"

namespace velmora::minisign {

using KeyId = std::array<uint8_t, 8>;

enum class Algorithm {
  Legacy,     // "Ed": the message itself is signed
  Prehashed,  // "ED": its BLAKE2b-512 digest is signed
};

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Standard base64 (RFC 4648 alphabet, with padding); any other character, whitespace included, is an Error.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

// The key line of a public key file (e.g. the text minisign -P takes).
Result<PublicKey> parse_public_key(std::string_view key_line);
// A whole public key file; its comment line is not read.
Result<PublicKey> parse_public_key_file(std::string_view file_text);
// A whole signature file; its untrusted comment is not read. Lines may end with "\n" or "\r\n".
Result<Signature> parse_signature_file(std::string_view file_text);

// Checks that the signature was made by the key over the message, and that the trusted comment is the one the
// key signed. An Error names what failed.
Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> message);

// The key id as minisign prints it: the id read as a little-endian number, in upper-case hexadecimal without
// leading zeros.
std::string key_id_text(const KeyId& key_id);

}  // namespace velmora::minisign
