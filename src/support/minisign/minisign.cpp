/*
 * Parses minisign key and signature text into fixed-size structs and checks them with libsodium.
 * file_lines splits a file into its expected lines, and decode_exact turns one line's base64 into
 * exactly the bytes its layout needs. The parsers then slice those bytes at fixed offsets. verify
 * first compares key ids, then checks the main signature over the message or its BLAKE2b-512
 * digest, and last checks the global signature over the signature bytes and trusted comment.
 */
#include "support/minisign/minisign.hpp"

#include "support/base64/base64.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

namespace velmora::minisign {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The static local runs sodium_init once, and C++ makes that initialisation thread-safe; a failure
// is cached too, so every later call fails.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The file's lines without their line ends; a last line without a line end counts too. Lines after the
// expected ones must be empty.
Result<std::vector<std::string_view>> file_lines(std::string_view text, std::size_t expected,
                                                 std::string_view what) {
  std::vector<std::string_view> lines;
  // A final "\n" adds no empty line, because the loop ends once the text is used up: "a\nb\n"
  // gives two lines, while "a\n\n" gives "a" and "".
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() < expected) return make_error(std::string(what) + " has too few lines");
  // Only blank lines may follow the expected ones, such as trailing blank lines at the end of the
  // file; resize then drops them.
  if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(expected), lines.end(),
                  [](std::string_view l) { return !l.empty(); })) {
    return make_error(std::string(what) + " has too many lines");
  }
  lines.resize(expected);
  return lines;
}

template <std::size_t N>
Result<std::array<uint8_t, N>> decode_exact(std::string_view text, std::string_view what) {
  auto bytes = base64_decode(text);
  if (!bytes) return make_error(std::string(what) + " is not base64");
  // The exact length check makes the fixed-size copy below fit the array exactly.
  if (bytes->size() != N) return make_error(std::string(what) + " has the wrong length");
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return make_error("not base64");
  return std::move(*bytes);
}

Result<PublicKey> parse_public_key(std::string_view key_line) {
  // 42 bytes is "Ed" (2), the key id (8) and the Ed25519 key (32), which is why the copies below
  // start at offsets 2 and 10.
  auto raw = decode_exact<42>(key_line, "the public key");
  if (!raw) return raw.error();
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return make_error("the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_file(std::string_view file_text) {
  auto lines = file_lines(file_text, 2, "the public key file");
  if (!lines) return lines.error();
  return parse_public_key((*lines)[1]);
}

Result<Signature> parse_signature_file(std::string_view file_text) {
  auto lines = file_lines(file_text, 4, "the signature file");
  if (!lines) return lines.error();
  // 74 bytes is the algorithm id (2), the key id (8) and the 64-byte signature.
  auto raw = decode_exact<74>((*lines)[1], "the signature");
  if (!raw) return raw.error();
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.algorithm = Algorithm::Legacy;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return make_error("the signature's algorithm is unknown");
  }
  std::copy_n(raw->begin() + 2, sig.key_id.size(), sig.key_id.begin());
  std::copy_n(raw->begin() + 10, sig.signature.size(), sig.signature.begin());
  std::string_view trusted = (*lines)[2];
  // The prefix must match exactly, including its case and the space after the colon.
  if (trusted.substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return make_error("the signature file has no trusted comment");
  }
  sig.trusted_comment = std::string(trusted.substr(kTrustedPrefix.size()));
  auto global = decode_exact<64>((*lines)[3], "the global signature");
  if (!global) return global.error();
  sig.global_signature = *global;
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> message) {
  if (!sodium_ready()) return make_error("libsodium cannot start");
  // A signature made with another key is reported by both ids before any cryptographic work.
  if (signature.key_id != key.key_id) {
    return make_error("signed with key " + key_id_text(signature.key_id) + ", not with key " +
                      key_id_text(key.key_id));
  }
  int checked = -1;
  if (signature.algorithm == Algorithm::Prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    // With a null key and length 0 this is plain BLAKE2b, and its 64-byte output is what a
    // Prehashed signature covers.
    if (crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0) != 0) {
      return make_error("the message cannot be hashed");
    }
    checked =
        crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                          key.key.data());
  }
  if (checked != 0) return make_error("the signature does not match the message");

  // The global signature covers the 64 signature bytes followed by the trusted comment's bytes, so
  // editing the comment breaks it.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return make_error("the trusted comment's signature does not match");
  }
  return {};
}

std::string key_id_text(const KeyId& key_id) {
  std::string out;
  char digits[3];
  // The bytes are printed from last to first, so the id reads as a little-endian number: an id
  // whose first byte is 0x01 and the rest zero prints "0000000000000001", then "1".
  for (std::size_t i = key_id.size(); i-- > 0;) {
    // Three bytes hold two hex digits and the terminating NUL.
    std::snprintf(digits, sizeof digits, "%02X", key_id[i]);
    out += digits;
  }
  // A number, as minisign writes it: no leading zeros.
  const auto first = out.find_first_not_of('0');
  // An all-zero id would strip to nothing, so it prints "0".
  return first == std::string::npos ? "0" : out.substr(first);
}

}  // namespace velmora::minisign
