// Percent-encoding and -decoding after the URL Standard.
#include <array>

#include "support/url/detail.hpp"

namespace velmora::url::detail {

namespace {

// For each ASCII byte, one bit per encode set that holds it.
constexpr std::array<uint16_t, 128> make_set_table() {
  std::array<uint16_t, 128> t{};
  // Bit n marks set n, so bit 0 stays unused and the eight sets fit in 16 bits.
  auto add = [&t](std::string_view chars, int set) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= static_cast<uint16_t>(1u << set);
  };
  // Every set holds the C0 controls and DEL.
  for (int set = kC0Control; set <= kFormUrlencoded; ++set) {
    for (int c = 0; c < 0x20; ++c) t[c] |= static_cast<uint16_t>(1u << set);
    t[0x7F] |= static_cast<uint16_t>(1u << set);
  }
  const std::string_view fragment = " \"<>`";
  const std::string_view query = " \"#<>";
  const std::string_view special_query = " \"#<>'";
  // From path on, each set is the one before it plus more characters: path adds ?^`{} to query,
  // and form is component plus !'()~.
  const std::string_view path = " \"#<>?^`{}";
  const std::string_view userinfo = " \"#<>?^`{}/:;=@[\\]|";
  const std::string_view component = " \"#<>?^`{}/:;=@[\\]|$%&+,";
  const std::string_view form = " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~";
  add(fragment, kFragment);
  add(query, kQuery);
  add(special_query, kSpecialQuery);
  add(path, kPath);
  add(userinfo, kUserinfo);
  add(component, kComponent);
  add(form, kFormUrlencoded);
  return t;
}

// Built at compile time, so lookups need no initialisation.
constexpr std::array<uint16_t, 128> kSetTable = make_set_table();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  // The table covers ASCII only; every set holds all higher bytes.
  if (c >= 0x80) return true;
  return (kSetTable[c] >> set) & 1u;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out.push_back('%');
    // Example: space becomes "%20", byte E9 becomes "%E9".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  // Runs of bytes outside the set are copied at once.
  size_t i = 0;
  while (i < bytes.size()) {
    size_t j = i;
    while (j < bytes.size() && !in_encode_set(static_cast<unsigned char>(bytes[j]), set)) ++j;
    out.append(bytes.data() + i, j - i);
    // Encodes the byte that stopped the run and steps past it.
    if (j < bytes.size()) append_encoded(out, static_cast<unsigned char>(bytes[j++]), set);
    i = j;
  }
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // Needs both hex digits present: a trailing "%4" or a "%zz" is copied unchanged, while "%41"
    // becomes 'A'.
    if (c == '%' && i + 2 < bytes.size()) {
      const int hi = hex_value(static_cast<unsigned char>(bytes[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(bytes[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace velmora::url::detail
