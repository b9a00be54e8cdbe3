// Internal helpers of the URL parser: percent-encoding and -decoding, and the host to-ASCII step (IDNA
// through libidn2). Not part of the public interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::url::detail {

// Percent-encode sets of the URL Standard, as bit flags; a set contains every byte >= 0x80.
enum EncodeSet : uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 3,
  kSpecialQuery = 4,
  kPath = 5,
  kUserinfo = 6,
  kComponent = 7,
  kFormUrlencoded = 8,
};
bool in_encode_set(unsigned char c, EncodeSet set);
// Appends byte c to out, percent-encoded ("%XX", upper-case hex) when it is in the set.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set);
// Percent-decoding of bytes ("%XX" with two hex digits becomes one byte; any other "%" stays).
std::string percent_decode(std::string_view bytes);

// The URL Standard's "domain to ASCII" with beStrict false, for a domain given as valid UTF-8 (already
// percent-decoded). None on failure. Does not check forbidden domain code points.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Punycode (RFC 3492) over code points. Decode gives none for invalid input or overflow.
std::optional<std::u32string> punycode_decode(std::string_view input);
// Punycode encoding (without the "xn--" prefix); none on overflow.
std::optional<std::string> punycode_encode(std::u32string_view input);

}  // namespace velmora::url::detail
