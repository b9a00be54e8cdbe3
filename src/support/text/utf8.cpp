/*
 * Strict UTF-8 decoding rests on utf8_decode_one, which checks the lead byte and narrows the
 * allowed range of the second byte for the leads where overlongs, surrogates or values past
 * U+10FFFF could start. Validation, full decoding, lossy repair and UTF-8 to UTF-16 conversion all
 * walk the text one sequence at a time through it. Encoding goes through append_utf8, which picks
 * the 1- to 4-byte form by value range. Lossy repair advances by the ill-formed subpart length the
 * decoder reports.
 */
#include "support/text/utf8.hpp"

namespace velmora {

std::size_t utf8_decode_one(std::string_view bytes, std::size_t pos, char32_t& out, std::size_t* bad) {
  // Reads bytes as unsigned so the range comparisons below hold where char is signed; pos must be
  // below bytes.size(), as byte(pos) is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Bytes of the ill-formed prefix seen so far, starting with the lead byte.
  std::size_t subpart = 1;
  const auto fail = [&] {
    if (bad != nullptr) *bad = subpart;
    return std::size_t{0};
  };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need = 0;
  char32_t value = 0;
  // These bounds apply to the second byte only: E0 with A0 excludes 3-byte overlongs, ED with 9F
  // excludes surrogates, F0 with 90 excludes 4-byte overlongs, F4 with 8F stops at U+10FFFF; C0,
  // C1 and F5 and up fail at the lead.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return fail();
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A truncated sequence reports the bytes read so far, e.g. a trailing E2 82 gives bad = 2.
    if (pos + i >= bytes.size()) return fail();
    const unsigned char b = byte(pos + i);
    // The failing byte is not counted in subpart, so repair resumes at it: E2 41 gives bad = 1,
    // then 'A' is kept.
    if (b < lo || b > hi) return fail();
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
    subpart = i + 1;
  }
  out = value;
  return need + 1;
}

bool utf8_valid(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = utf8_decode_one(bytes, pos, c);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::optional<std::u32string> utf8_decode(std::string_view bytes) {
  std::u32string out;
  // Each scalar takes at least one byte, so this is an upper bound.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t c = 0;
    const std::size_t n = utf8_decode_one(bytes, pos, c);
    if (n == 0) return std::nullopt;
    out.push_back(c);
    pos += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      // A run of ASCII at once.
      std::size_t end = pos + 1;
      while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
      out.append(bytes.substr(pos, end - pos));
      pos = end;
      continue;
    }
    char32_t c = 0;
    // Set before the call so it is never 0, keeping the loop advancing.
    std::size_t bad = 1;
    const std::size_t n = utf8_decode_one(bytes, pos, c, &bad);
    if (n == 0) {
      append_utf8(out, kReplacementCharacter);
      // Example: F0 9F 41 fails at 41 with bad = 2, giving one U+FFFD and then 'A'.
      pos += bad;
    } else {
      // Valid sequences are copied as their original bytes, not re-encoded.
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::optional<std::u16string> utf16_from_utf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t c = 0;
    const std::size_t n = utf8_decode_one(bytes, pos, c);
    if (n == 0) return std::nullopt;
    // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D83D and DE00.
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    pos += n;
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  // A lower bound: each unit gives at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Joins a high surrogate with a following low one, the inverse of the split in
    // utf16_from_utf8.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacementCharacter;
    }
    append_utf8(out, c);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace velmora
