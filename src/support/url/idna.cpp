// The URL Standard's "domain to ASCII" (beStrict false): UTS #46 ToASCII with CheckHyphens false, CheckBidi
// true, CheckJoiners true, UseSTD3ASCIIRules false, Transitional_Processing false, VerifyDnsLength false.
//
// libidn2 does the mapping, the normalisation, the validity tests and the Punycode encoding of each label,
// but it does not expose all the switches that the URL Standard sets, so this file works around it:
// - A domain that is all ASCII takes the fast path: it is lower-cased and nothing else (the conformance data
//   expects ASCII domains, "xn--" labels included, to pass unvalidated).
// - Otherwise the domain is split at the four label separators (U+002E, U+3002, U+FF0E, U+FF61) and each
//   label is converted on its own, so libidn2's limits on the length of the whole domain (253/255) do not
//   apply. Empty labels stay empty. An ASCII label is lower-cased; one that starts with "xn--" is decoded
//   with Punycode and must convert back to itself (a valid U-label).
// - libidn2 enforces the hyphen rules (CheckHyphens true): for a label that fails them, each "-" is given to
//   it as a digit that the label does not hold, and turned back into "-" in the basic code points of its
//   answer. Punycode keeps basic code points in place, so the answer is exact.
// - libidn2 also applies IDNA2008's own tests (DISALLOWED, CONTEXTO, unassigned in its IDNA2008 tables) that
//   UTS #46 does not have, which reject code points such as U+2665 that UTS #46 accepts. For such a label,
//   when it holds no deviation character (U+00DF, U+03C2, U+200C, U+200D) and no right-to-left code point,
//   transitional processing gives exactly the non-transitional mapping without those tests; the bidi and
//   joiner rules cannot be broken by such a label on its own.
// - The mapping table changed in Unicode 15.1 for a few code points (U+1E9E now maps to U+00DF, not "ss";
//   some are now mapped or ignored instead of disallowed): those are mapped here first (newer_mapping).
// - libidn2 applies the bidi rule to each right-to-left label only; the ASCII labels of a bidi domain are
//   checked here (ascii_labels_pass_bidi).
// - libidn2 refuses labels whose Punycode form is longer than 63 octets (VerifyDnsLength is false in the URL
//   Standard): such a label without right-to-left or deviation code points is converted in pieces (see
//   long_ulabel_to_ascii) and encoded here.
// Known limits that remain: a long label (see above) with right-to-left or deviation code points, or longer
// than 1024 bytes, fails; a right-to-left label whose hyphens break libidn2's hyphen rules fails; across the
// labels of a bidi domain, only the ASCII labels are held to the left-to-right rule; code points whose UTS
// #46 status changed after libidn2's tables, other than those in newer_mapping, keep the older status.
#include <idn2.h>

#include <cstdlib>
#include <vector>

#include "support/text/utf8.hpp"
#include "support/url/detail.hpp"

namespace velmora::url::detail {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void ascii_lower_in_place(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool starts_with_xn(std::string_view s) {
  return s.size() >= 4 && (s[0] == 'x' || s[0] == 'X') && (s[1] == 'n' || s[1] == 'N') && s[2] == '-' &&
         s[3] == '-';
}

// Decodes valid UTF-8 into code points.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      len = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x07;
      len = 4;
    }
    for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// Blocks of right-to-left scripts and Arabic digits (Bidi_Class R, AL or AN live only here).
bool maybe_rtl(char32_t cp) {
  return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF) ||
         (cp >= 0x10800 && cp <= 0x10FFF) || (cp >= 0x1E800 && cp <= 0x1EFFF);
}

bool is_deviation(char32_t cp) {
  return cp == 0x00DF || cp == 0x03C2 || cp == 0x200C || cp == 0x200D;
}

bool is_idna2008_only_error(int rc) {
  return rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE || rc == IDN2_UNASSIGNED;
}

// One call of libidn2; the answer, or its error code.
int idn2_call(const std::string& input, int flags, std::string& out) {
  uint8_t* result = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &result, flags);
  if (rc == IDN2_OK && result != nullptr) out.assign(reinterpret_cast<const char*>(result));
  idn2_free(result);
  return rc;
}

std::optional<std::string> ulabel_to_ascii(std::string_view label);

// An "xn--" label (lower case) inside a domain that goes through UTS #46 processing: it must decode and its
// decoded form must be a valid label that converts back to the same text.
bool alabel_valid(const std::string& label) {
  if (label.size() > 63) return false;  // libidn2 could not give it back (see the file comment)
  auto decoded = punycode_decode(std::string_view(label).substr(4));
  if (!decoded || decoded->empty()) return false;
  bool ascii = true;
  for (char32_t cp : *decoded)
    if (cp >= 0x80) ascii = false;
  if (ascii) return false;
  std::string u;
  for (char32_t cp : *decoded) append_utf8(u, cp);
  auto back = ulabel_to_ascii(u);
  return back && *back == label;
}

// Changes of the UTS #46 mapping table since the tables of libidn2 2.3 (Unicode 15.1): code points that are
// now mapped or ignored instead of disallowed. Gives the replacement, U+0000 for "ignored", or the code point
// itself.
char32_t newer_mapping(char32_t cp) {
  switch (cp) {
    case 0x1E9E:
      return 0x00DF;  // LATIN CAPITAL LETTER SHARP S (was mapped to "ss")
    case 0x04C0:
      return 0x04CF;  // CYRILLIC LETTER PALOCHKA
    case 0x2183:
      return 0x2184;  // ROMAN NUMERAL REVERSED ONE HUNDRED
    case 0x2F868:
      return 0x36FC;  // the five CJK compatibility ideographs of Corrigendum #4
    case 0x2F874:
      return 0x5F53;
    case 0x2F91F:
      return 0x243AB;
    case 0x2F95F:
      return 0x7AEE;
    case 0x2F9BF:
      return 0x45D7;
    case 0x180E:
      return 0;  // MONGOLIAN VOWEL SEPARATOR
    default:
      if (cp >= 0x206A && cp <= 0x206F) return 0;  // deprecated format characters
      return cp;
  }
}

// Turns the stand-in digit back into "-" in the basic code points of each label of libidn2's answer; gives
// the number of digits replaced.
size_t restore_hyphens(std::string& out, char digit) {
  size_t replaced = 0;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('.', start);
    if (end == std::string::npos) end = out.size();
    size_t from = start, to = end;
    if (starts_with_xn(std::string_view(out).substr(start, end - start))) {
      const size_t delimiter = out.rfind('-', end == 0 ? 0 : end - 1);
      from = start + 4;
      to = (delimiter != std::string::npos && delimiter >= from) ? delimiter : from;
    }
    for (size_t i = from; i < to; ++i)
      if (out[i] == digit) {
        out[i] = '-';
        ++replaced;
      }
    if (end == out.size()) break;
    start = end + 1;
  }
  return replaced;
}

// One label through libidn2: non-transitional processing, and for a label that only IDNA2008's own tests
// reject, transitional processing (see the file comment).
int convert(const std::string& work, bool risky, std::string& out) {
  int rc = idn2_call(work, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT, out);
  if (is_idna2008_only_error(rc) && !risky) rc = idn2_call(work, IDN2_TRANSITIONAL | IDN2_NFC_INPUT, out);
  return rc;
}

// A label with at least one non-ASCII code point, to ASCII through libidn2 in one piece (the answer may hold
// dots that the mapping made).
std::optional<std::string> ulabel_to_ascii_whole(std::string_view label, int* error) {
  std::string work;
  work.reserve(label.size());
  bool has_hyphen = false, risky = false, rtl = false;
  bool digit_seen[10] = {};
  for (char32_t cp : to_u32(label)) {
    cp = newer_mapping(cp);
    if (cp == 0) continue;
    if (cp == '-') has_hyphen = true;
    if (cp >= '0' && cp <= '9') digit_seen[cp - '0'] = true;
    if (maybe_rtl(cp)) rtl = true;
    if (is_deviation(cp) || maybe_rtl(cp)) risky = true;
    append_utf8(work, cp);
  }
  std::string out;
  int rc = convert(work, risky, out);
  *error = rc;
  if (rc == IDN2_OK) return out;
  // CheckHyphens is false, but libidn2 applies the hyphen rules: give each "-" as a digit that the label does
  // not hold (a digit is never composed, joins nothing and is valid), then turn it back in the basic code
  // points of the answer. A right-to-left label is left alone: there a digit and a hyphen differ for the bidi
  // rule.
  if ((rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) && has_hyphen && !rtl && !starts_with_xn(work)) {
    size_t hyphens = 0;
    for (char c : work)
      if (c == '-') ++hyphens;
    for (char digit = '0'; digit <= '9'; ++digit) {
      if (digit_seen[digit - '0']) continue;
      std::string substituted = work;
      for (char& c : substituted)
        if (c == '-') c = digit;
      *error = convert(substituted, risky, out);
      if (*error != IDN2_OK) return std::nullopt;
      // A digit that the mapping made itself (from U+FF10 and the like) cannot be told apart: try another.
      if (restore_hyphens(out, digit) == hyphens) return out;
    }
  }
  return std::nullopt;
}

bool is_length_error(int rc) {
  return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}

// Labels longer than this (in bytes) that need Punycode are refused: Punycode encoding is quadratic in the
// worst case, and such a label has no use.
constexpr size_t kMaxLongLabel = 1024;

// A label that libidn2 refuses for its length only (VerifyDnsLength is false in the URL Standard). When the
// label holds no right-to-left code point and no deviation character, every test that libidn2 applies is
// local to a code point and its neighbours, and the mapping and normalisation never act across two ASCII code
// points in a row: the label is cut into pieces between two ASCII code points, each piece is converted (and
// tested) alone, and the mapped pieces are joined and encoded here.
std::optional<std::string> long_ulabel_to_ascii(std::string_view label) {
  if (label.size() > kMaxLongLabel) return std::nullopt;
  const std::u32string cps = to_u32(label);
  for (char32_t cp : cps)
    if (is_deviation(cp) || maybe_rtl(cp)) return std::nullopt;
  std::u32string mapped;
  size_t start = 0;
  auto flush = [&](size_t end) -> bool {
    std::string piece;
    bool ascii = true;
    for (size_t i = start; i < end; ++i) {
      append_utf8(piece, cps[i]);
      if (cps[i] >= 0x80) ascii = false;
    }
    start = end;
    if (ascii) {
      ascii_lower_in_place(piece);
      for (char c : piece) mapped.push_back(static_cast<unsigned char>(c));
      return true;
    }
    int error = 0;
    auto out = ulabel_to_ascii_whole(piece, &error);
    if (!out || out->find('.') != std::string::npos) return false;
    if (!starts_with_xn(*out)) {
      for (char c : *out) mapped.push_back(static_cast<unsigned char>(c));
      return true;
    }
    auto decoded = punycode_decode(std::string_view(*out).substr(4));
    if (!decoded) return false;
    mapped += *decoded;
    return true;
  };
  for (size_t i = 1; i < cps.size(); ++i) {
    if (i - start >= 16 && cps[i - 1] < 0x80 && cps[i] < 0x80 && !flush(i)) return std::nullopt;
  }
  if (!flush(cps.size())) return std::nullopt;
  bool ascii = true;
  for (char32_t cp : mapped)
    if (cp >= 0x80) ascii = false;
  std::string out;
  if (ascii) {
    for (char32_t cp : mapped) out.push_back(static_cast<char>(cp));
    return out;
  }
  auto encoded = punycode_encode(mapped);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

std::optional<std::string> ulabel_to_ascii(std::string_view label) {
  int error = 0;
  auto out = ulabel_to_ascii_whole(label, &error);
  if (!out && is_length_error(error)) return long_ulabel_to_ascii(label);
  return out;
}

}  // namespace

namespace {

// Punycode's parameters and its bias adaptation (RFC 3492, sections 5 and 6.1).
constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;

uint32_t adapt(uint32_t delta, uint32_t numpoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numpoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view input) {
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  std::u32string out;
  size_t b = input.rfind('-');
  size_t in = 0;
  if (b != std::string_view::npos && b > 0) {
    for (size_t j = 0; j < b; ++j) {
      const auto c = static_cast<unsigned char>(input[j]);
      if (c >= 0x80) return std::nullopt;
      out.push_back(c);
    }
    in = b + 1;
  }
  uint32_t n = 128, i = 0, bias = 72;
  while (in < input.size()) {
    const uint32_t oldi = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(input[in++]);
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0' + 26;
      } else if (c >= 'a' && c <= 'z') {
        digit = c - 'a';
      } else if (c >= 'A' && c <= 'Z') {
        digit = c - 'A';
      } else {
        return std::nullopt;
      }
      if (digit > (kMax - i) / w) return std::nullopt;
      i += digit * w;
      const uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto len = static_cast<uint32_t>(out.size() + 1);
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > kMax - n) return std::nullopt;
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> punycode_encode(std::u32string_view input) {
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::string out;
  for (char32_t cp : input)
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
  const auto b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  if (b > 0) out.push_back('-');
  uint32_t n = 128, delta = 0, bias = 72;
  const auto len = static_cast<uint32_t>(input.size());
  while (h < len) {
    uint32_t m = kMax;
    for (char32_t cp : input)
      if (cp >= n && cp < m) m = cp;
    if ((m - n) > (kMax - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t cp : input) {
      if (cp < n && ++delta == 0) return std::nullopt;
      if (cp == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          const uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out.push_back(digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(digit(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// CheckBidi across labels: libidn2 applies the bidi rule (RFC 5893) only to a label that holds right-to-left
// code points, but in a bidi domain name (one with such a label) every label must pass it. For the labels
// that are ASCII this is checked here: the left-to-right rule asks for a letter first and a letter or digit
// last.
bool ascii_labels_pass_bidi(std::string_view result) {
  std::vector<std::string_view> labels;
  bool bidi = false;
  size_t start = 0;
  for (;;) {
    const size_t dot = result.find('.', start);
    const std::string_view label =
        result.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    labels.push_back(label);
    if (starts_with_xn(label) && !bidi) {
      if (auto decoded = punycode_decode(label.substr(4))) {
        for (char32_t cp : *decoded)
          if (maybe_rtl(cp)) bidi = true;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!bidi) return true;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::string_view label : labels) {
    if (label.empty() || starts_with_xn(label)) continue;
    if (!letter(label.front()) || !(letter(label.back()) || digit(label.back()))) return false;
  }
  return true;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) {
    std::string out(domain);
    ascii_lower_in_place(out);
    return out;
  }
  std::string result;
  result.reserve(domain.size());
  size_t start = 0;
  auto process = [&](std::string_view label) -> bool {
    if (label.empty()) return true;
    if (is_ascii(label)) {
      std::string lower(label);
      ascii_lower_in_place(lower);
      if (starts_with_xn(lower) && !alabel_valid(lower)) return false;
      result += lower;
      return true;
    }
    auto converted = ulabel_to_ascii(label);
    if (!converted) return false;
    result += *converted;
    return true;
  };
  size_t i = 0;
  while (i <= domain.size()) {
    size_t sep_len = 0;
    if (i == domain.size()) {
      sep_len = 0;
    } else if (domain[i] == '.') {
      sep_len = 1;
    } else if (domain.substr(i, 3) == "\xE3\x80\x82" || domain.substr(i, 3) == "\xEF\xBC\x8E" ||
               domain.substr(i, 3) == "\xEF\xBD\xA1") {
      sep_len = 3;
    } else {
      ++i;
      continue;
    }
    if (!process(domain.substr(start, i - start))) return std::nullopt;
    if (i == domain.size()) break;
    result.push_back('.');
    i += sep_len;
    start = i;
  }
  if (!ascii_labels_pass_bidi(result)) return std::nullopt;
  return result;
}

}  // namespace velmora::url::detail
