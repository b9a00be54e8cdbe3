// UTF-8 decoding with replacement and percent-encoding after the Encoding and URL Standards.
#include <array>

#include "support/url/detail.hpp"

namespace velmora::url::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// For each ASCII byte, one bit per encode set that holds it.
constexpr std::array<uint16_t, 128> make_set_table() {
  std::array<uint16_t, 128> t{};
  auto add = [&t](std::string_view chars, int set) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= static_cast<uint16_t>(1u << set);
  };
  for (int set = kC0Control; set <= kFormUrlencoded; ++set) {
    for (int c = 0; c < 0x20; ++c) t[c] |= static_cast<uint16_t>(1u << set);
    t[0x7F] |= static_cast<uint16_t>(1u << set);
  }
  const std::string_view fragment = " \"<>`";
  const std::string_view query = " \"#<>";
  const std::string_view special_query = " \"#<>'";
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

constexpr std::array<uint16_t, 128> kSetTable = make_set_table();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

// One step of UTF-8 decoding at a non-ASCII byte: the length of the well-formed sequence there, or, when it
// is ill-formed, the length of its maximal subpart (at least 1), which decodes as one U+FFFD.
struct Utf8Step {
  size_t length;
  bool valid;
};

Utf8Step utf8_step(std::string_view bytes, size_t i) {
  const auto b = static_cast<unsigned char>(bytes[i]);
  int needed = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    needed = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
    needed = 2;
  } else if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
    needed = 3;
  } else {
    return {1, false};
  }
  size_t j = i + 1;
  for (int seen = 0; seen < needed; ++seen, ++j) {
    if (j >= bytes.size()) return {j - i, false};
    const auto c = static_cast<unsigned char>(bytes[j]);
    if (c < lower || c > upper) return {j - i, false};  // the byte is read again as the start of what follows
    lower = 0x80;
    upper = 0xBF;
  }
  return {j - i, true};
}

}  // namespace

std::string utf8_sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      // Copy a run of ASCII at once.
      size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
      out.append(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    const Utf8Step step = utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append(kReplacement);
    }
    i += step.length;
  }
  return out;
}

bool utf8_valid(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c >= 0x80) return true;
  return (kSetTable[c] >> set) & 1u;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out.push_back('%');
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
    if (j < bytes.size()) append_encoded(out, static_cast<unsigned char>(bytes[j++]), set);
    i = j;
  }
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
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
