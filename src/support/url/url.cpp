// The basic URL parser, the URL serializer, origins and application/x-www-form-urlencoded, after the WHATWG
// URL Standard (https://url.spec.whatwg.org/). The parser works on the bytes of valid UTF-8 (invalid input is
// first decoded with replacement): every code point that is not ASCII is percent-encoded byte by byte in
// every set, and every decision of the state machine is about ASCII code points, so a byte-wise machine gives
// the same answer. Each input byte is looked at a bounded number of times (the authority is read twice) and
// output is only ever appended to, so parsing is linear in the input.
#include "support/url/url.hpp"

#include <array>
#include <charconv>

#include "support/text/utf8.hpp"
#include "support/url/detail.hpp"

namespace velmora::url {

using detail::append_encoded;
using detail::EncodeSet;

namespace {

// Sentinel that the at() helpers return for positions outside the input, so a missing byte
// compares unequal to every ASCII code point the states test for.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(int c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII-only case-insensitive comparison. A length mismatch fails at once, and bytes outside A–Z
// are compared exactly, so UTF-8 bytes never fold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Default port of a special scheme; -1 for file and for non-special schemes.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Bytes that make an opaque host or a special domain fail to parse; '%' is not in this list, so
// percent-escapes are allowed in opaque hosts.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The domain check adds '%', DEL and all other C0 controls to the host list; it runs on the output
// of domain_to_ascii.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// True for "C:", "c|" and for a drive letter followed by '/', '\\', '?' or '#'. "C:x" is false
// because the third byte is none of those.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The dot tests compare whole segments, matching "%2e" in either case, so ".%2E" counts as a
// double dot.
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// ---- IPv4 ------------------------------------------------------------------------------------------------

// The IPv4 number parser: none on failure; values above 2^32 are capped (they fail in the caller anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is no number. The caller in ends_in_a_number therefore treats an empty last
  // label as not numeric.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A "0x"/"0X" prefix means hex. A leading '0' on a string of two or more bytes means octal, so
  // "010" is 8 but "0" stays decimal zero.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare prefix such as "0x" has no digits left and counts as zero.
  if (s.empty()) return 0;
  uint64_t value = 0;
  // Capping at 2^40 keeps the multiply from overflowing 64 bits on long digit runs. Any capped
  // value is still above the largest range parse_ipv4 accepts for the last part (below 2^32), so
  // the cap never turns a bad address into a good one.
  constexpr uint64_t kCap = uint64_t{1} << 40;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = is_ascii_digit(c) ? c - '0' : (ascii_lower(static_cast<char>(c)) - 'a' + 10);
    } else if (radix == 10) {
      if (!is_ascii_digit(c)) return std::nullopt;
      d = c - '0';
    } else {
      if (c < '0' || c > '7') return std::nullopt;
      d = c - '0';
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

// Splits at "." (the whole string when there is none).
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain must be read as IPv4. Only the last label is inspected, after dropping
// one trailing dot: "example.1" is numeric, and so is "a.0x" (bare hex prefix), while "a.b" is
// not.
bool ends_in_a_number(std::string_view s) {
  // Only the last one or two labels matter: look at the end without splitting the whole text.
  std::string_view rest = s;
  if (rest.empty()) return false;
  if (rest.back() == '.') rest.remove_suffix(1);
  const size_t dot = rest.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last)
      if (!is_ascii_digit(static_cast<unsigned char>(c))) digits = false;
    // All-decimal labels count even when too large, so "a.99999999999" is routed to parse_ipv4 and
    // fails there rather than being taken as a domain.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Splits at dots, dropping one empty trailing part, so "1.2.3.4." has four parts. Parts before the
// last must fit a byte; the last fills the remaining bytes.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  // A lone empty part (input "") is kept, so the loop below rejects it through parse_ipv4_number.
  if (parts.back().empty()) {
    if (parts.size() > 1) parts.pop_back();
  }
  if (parts.size() > 4) return std::nullopt;
  std::array<uint64_t, 4> numbers{};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const uint64_t last = numbers[parts.size() - 1];
  // With k parts the last may use 5-k bytes. For "192.168.1" (k=3) the last part must be below
  // 2^16, and the result is 192<<24 | 168<<16 | 1, which serialises as 192.168.0.1.
  if (last >= (uint64_t{1} << (8 * (5 - parts.size())))) return std::nullopt;
  uint64_t ipv4 = last;
  // Each leading part takes the byte it sits in, from the most significant down; "0x7f.1" gives
  // 127<<24 + 1, serialised as 127.0.0.1.
  for (size_t i = 0; i + 1 < parts.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

// Writes the four bytes most significant first as decimal with no leading zeros.
std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

// ---- IPv6 ------------------------------------------------------------------------------------------------

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  // The address starts all zeros, so pieces the input never fills (the compressed run) are already
  // zero.
  std::array<uint16_t, 8> address{};
  int piece_index = 0;
  // compress holds the piece index at which "::" appeared, or -1 when there was none. Only one
  // "::" is allowed.
  int compress = -1;
  size_t pointer = 0;
  const size_t n = input.size();
  auto at = [&](size_t p) -> int { return p < n ? static_cast<unsigned char>(input[p]) : kEof; };
  // A leading colon must be part of "::"; it consumes both colons and marks compression at piece
  // 1. piece_index is bumped here, and the bump is undone in effect because the swap loop counts
  // from compress.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    // Reads at most four hex digits. A fifth digit is left in place and then fails at the
    // delimiter check below.
    while (length < 4 && is_ascii_hex(at(pointer))) {
      const int c = at(pointer);
      value =
          value * 0x10 +
          static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : (ascii_lower(static_cast<char>(c)) - 'a' + 10));
      ++pointer;
      ++length;
    }
    // A dot after hex digits means the piece was the start of an embedded IPv4 tail. The pointer
    // rewinds over those digits to reread them as decimal.
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      // The dotted tail needs two free pieces, so it may start no later than piece 6.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[static_cast<size_t>(piece_index)] =
            static_cast<uint16_t>(address[static_cast<size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // A leading zero followed by more digits fails above, so "01" is rejected, and numbers
        // above 255 fail as soon as they exceed it.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single colon must be followed by another piece; a trailing ":" fails, but "::" at the
      // end was consumed as compression earlier.
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[static_cast<size_t>(piece_index)] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces written after "::" to the end of the address. For "1::2", address[0]=1,
  // compress=1, address[1]=2 and piece_index=2; one swap moves the 2 to address[7], giving
  // 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<size_t>(piece_index)],
                address[static_cast<size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  // best_len starts at 1, so only runs of two or more zero pieces qualify, and the strict '>'
  // keeps the first run when two are equally long.
  for (int i = 0; i < 8;) {
    if (address[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    // At the compressed run the separator already written by the previous piece supplies one
    // colon, so only ":" is added, or "::" at index 0. For 1:0:0:0:0:0:0:2 this gives "[1::2]"; a
    // run ending at piece 7 leaves "[1::]".
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const uint16_t v = address[static_cast<size_t>(i)];
    bool started = false;
    // Hex digits are written lower case without leading zeros; a zero piece outside the run still
    // prints one "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- Hosts -----------------------------------------------------------------------------------------------

std::optional<std::string> parse_opaque_host(std::string_view input) {
  // Every byte is checked before anything is encoded, so a forbidden byte anywhere rejects the
  // whole host. The remaining bytes are encoded with the C0 control set.
  for (char c : input)
    if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
  std::string out;
  out.reserve(input.size());
  append_encoded(out, input, detail::kC0Control);
  return out;
}

// The host parser; gives the serialised host.
std::optional<std::string> parse_host(std::string_view input, bool is_not_special) {
  // A bracketed host is always IPv6, for special and non-special schemes alike; the brackets are
  // stripped before parsing and put back by serialize_ipv6.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Non-special schemes take the host as opaque text. Domain mapping and IPv4 detection below
  // apply only to special schemes.
  if (is_not_special) return parse_opaque_host(input);
  // Input is valid UTF-8 (the parser sanitised it), but percent-decoding can make invalid sequences.
  std::string domain = detail::percent_decode(input);
  if (!utf8_valid(domain)) domain = lossy_text(domain);
  // An empty ASCII result fails, so a host that percent-decodes to nothing is rejected rather than
  // left empty.
  auto ascii = detail::domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

// Removes leading and trailing C0 control or space and every ASCII tab or newline, in one pass.
std::string preprocess(std::string_view input) {
  // Trims bytes up to 0x20 from both ends, then drops tab, LF and CR from the interior. Other
  // interior controls and spaces are kept for the states to encode.
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// ---- The basic URL parser --------------------------------------------------------------------------------

struct Parser {
  // States of the byte-wise machine. A state that rewinds the pointer by one makes the next
  // iteration reread the same byte in the new state.
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0]))
      return;
    if (!url.path_.empty()) url.path_.pop_back();
  }

  // Runs the state machine over sanitised input and returns none on any failure. When base is
  // given, it must outlive the call, since its fields are copied from during parsing.
  static std::optional<Url> run(std::string_view raw, const Url* base) {
    std::string sanitized;
    if (!utf8_valid(raw)) {
      sanitized = lossy_text(raw);
      raw = sanitized;
    }
    // Every index below refers to this preprocessed copy, not to raw, so the string_views made by
    // the lambdas stay valid while input lives.
    const std::string input = preprocess(raw);
    const auto n = static_cast<std::ptrdiff_t>(input.size());

    Url url;
    State state = State::kSchemeStart;
    std::string buffer;
    // at_sign_seen and password_token_seen persist across every '@' in the authority;
    // inside_brackets lets ':' inside an IPv6 literal pass through the host state.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    bool special = false;  // url's scheme is special (kept in step with url.scheme_)
    long port_value = 0;
    // The pointer is signed because states rewind it to -1 before the loop's increment brings it
    // back to 0.
    std::ptrdiff_t pointer = 0;

    // Positions outside [0, n) read as kEof, so rewinding to -1 or stepping past the end is
    // harmless.
    auto at = [&](std::ptrdiff_t p) -> int {
      return (p >= 0 && p < n) ? static_cast<unsigned char>(input[static_cast<size_t>(p)]) : kEof;
    };
    // The bytes after p; empty when p is the last byte or beyond.
    auto remaining = [&](std::ptrdiff_t p) -> std::string_view {
      if (p + 1 >= n) return {};
      return std::string_view(input).substr(static_cast<size_t>(p + 1));
    };
    // The bytes from p to q (exclusive).
    auto run = [&](std::ptrdiff_t p, std::ptrdiff_t q) {
      return std::string_view(input).substr(static_cast<size_t>(p), static_cast<size_t>(q - p));
    };
    // Every scheme change goes through here so that `special` never disagrees with url.scheme_.
    auto set_scheme = [&](std::string scheme) {
      url.scheme_ = std::move(scheme);
      special = is_special_scheme(url.scheme_);
    };

    // Each iteration handles one byte, or a run of bytes in the bulk states, and then advances.
    // The loop ends after the byte at position n (kEof) has been handled, unless a state moved the
    // pointer back before it.
    for (;;) {
      const int c = at(pointer);
      switch (state) {
        case State::kSchemeStart:
          if (is_ascii_alpha(c)) {
            buffer.push_back(ascii_lower(static_cast<char>(c)));
            state = State::kScheme;
          } else {
            state = State::kNoScheme;
            // Rewinding lets kNoScheme see the first byte again.
            --pointer;
          }
          break;

        case State::kScheme:
          if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(ascii_lower(static_cast<char>(c)));
          } else if (c == ':') {
            set_scheme(std::move(buffer));
            buffer.clear();
            if (url.scheme_ == "file") {
              state = State::kFile;
            } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
              state = State::kSpecialRelativeOrAuthority;
            } else if (special) {
              state = State::kSpecialAuthoritySlashes;
            } else if (remaining(pointer).starts_with('/')) {
              state = State::kPathOrAuthority;
              ++pointer;
            } else {
              // Anything else after a non-special "scheme:" is an opaque path, e.g. "mailto:x".
              url.opaque_path_ = true;
              state = State::kOpaquePath;
            }
          } else {
            buffer.clear();
            state = State::kNoScheme;
            // No valid scheme was found: restart from the first byte with the scheme buffer
            // cleared, parsing the whole input as relative.
            pointer = -1;
          }
          break;

        case State::kNoScheme:
          // A relative reference needs a base. Against a base with an opaque path, only a
          // fragment-only reference ("#x") resolves.
          if (base == nullptr || (base->opaque_path_ && c != '#')) return std::nullopt;
          if (base->opaque_path_ && c == '#') {
            set_scheme(base->scheme_);
            url.opaque_path_ = true;
            url.opaque_path_text_ = base->opaque_path_text_;
            url.query_ = base->query_;
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (base->scheme_ != "file") {
            state = State::kRelative;
            --pointer;
          } else {
            state = State::kFile;
            --pointer;
          }
          break;

        case State::kSpecialRelativeOrAuthority:
          // Reached when the scheme is special and equals the base scheme. "//" starts an
          // authority; anything else resolves relative to the base, e.g. "http:foo" against an
          // http base.
          if (c == '/' && remaining(pointer).starts_with('/')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++pointer;
          } else {
            state = State::kRelative;
            --pointer;
          }
          break;

        case State::kPathOrAuthority:
          if (c == '/') {
            state = State::kAuthority;
          } else {
            state = State::kPath;
            --pointer;
          }
          break;

        // Entered with c at the byte after the scheme or at the start of a scheme-less input.
        // Every path below uses base, which the kNoScheme and kSpecialRelativeOrAuthority checks
        // guarantee is set.
        case State::kRelative:
          set_scheme(base->scheme_);
          if (c == '/') {
            state = State::kRelativeSlash;
          } else if (special && c == '\\') {
            state = State::kRelativeSlash;
          } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            } else if (c != kEof) {
              // A path-relative reference drops the base query and last segment: "x" against
              // "/a/b?q" becomes "/a/x".
              url.query_.reset();
              shorten_path(url);
              state = State::kPath;
              --pointer;
            }
          }
          break;

        case State::kRelativeSlash:
          // For special schemes any mix of '/' and '\\' starts an authority; for others only "//"
          // does.
          if (special && (c == '/' || c == '\\')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::kAuthority;
          } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            state = State::kPath;
            --pointer;
          }
          break;

        case State::kSpecialAuthoritySlashes:
          // Both branches go to the state that skips slashes. When the next byte is also a slash,
          // the increment skips it, so "http:/\\\\host" still finds host.
          if (c == '/' && remaining(pointer).starts_with('/')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++pointer;
          } else {
            state = State::kSpecialAuthorityIgnoreSlashes;
            --pointer;
          }
          break;

        case State::kSpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::kAuthority;
            --pointer;
          }
          break;

        case State::kAuthority:
          if (c == '@') {
            // A second '@' belongs to the userinfo: prefixing "%40" re-adds the earlier '@' in
            // encoded form before the buffer is split into username and password.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char bc : buffer) {
              // Only the first ':' in the whole userinfo separates username from password; later
              // colons are encoded into the password.
              if (bc == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url.password_ : url.username_,
                             static_cast<unsigned char>(bc), detail::kUserinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return std::nullopt;
            // The buffer holds the bytes after the last '@'. Rewinding past them and this byte
            // makes the host state reread the host from its start; this is the second read of the
            // authority.
            pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::kHost;
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case State::kHost:
          // Outside brackets a ':' ends the host and starts the port; "[::1]:8080" reaches here
          // only at the colon after ']'.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::nullopt;
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPort;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --pointer;
            if (special && buffer.empty()) return std::nullopt;
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case State::kPort:
          if (is_ascii_digit(c)) {
            // The value is kept as the digits come (the buffer only records that there were digits): a port
            // above 65535 fails whatever follows.
            port_value = port_value * 10 + (c - '0');
            if (port_value > 65535) return std::nullopt;
            if (buffer.empty()) buffer.push_back('0');
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              const long value = port_value;
              if (static_cast<int>(value) == default_port(url.scheme_)) {
                url.port_.reset();
              } else {
                url.port_ = static_cast<uint16_t>(value);
              }
              buffer.clear();
            }
            state = State::kPathStart;
            --pointer;
          } else {
            return std::nullopt;
          }
          break;

        case State::kFile:
          // A file URL always has a host, the empty string unless one is parsed or copied from the
          // base.
          set_scheme("file");
          url.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::kFileSlash;
          } else if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            } else if (c != kEof) {
              url.query_.reset();
              // When the reference itself starts with a drive letter it replaces the whole base
              // path. Otherwise the last base segment is dropped as for any relative path.
              if (!starts_with_windows_drive_letter(
                      std::string_view(input).substr(static_cast<size_t>(pointer)))) {
                shorten_path(url);
              } else {
                url.path_.clear();
              }
              state = State::kPath;
              --pointer;
            }
          } else {
            state = State::kPath;
            --pointer;
          }
          break;

        case State::kFileSlash:
          if (c == '/' || c == '\\') {
            state = State::kFileHost;
          } else {
            if (base != nullptr && base->scheme_ == "file") {
              url.host_ = base->host_;
              const std::string_view rest = pointer < n
                                                ? std::string_view(input).substr(static_cast<size_t>(pointer))
                                                : std::string_view();
              if (!starts_with_windows_drive_letter(rest) && !base->path_.empty() &&
                  is_normalized_windows_drive_letter(base->path_[0])) {
                url.path_.push_back(base->path_[0]);
              }
            }
            state = State::kPath;
            --pointer;
          }
          break;

        case State::kFileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer;
            if (is_windows_drive_letter(buffer)) {
              state = State::kPath;  // the buffer is kept: it becomes the first path segment
            } else if (buffer.empty()) {
              url.host_ = std::string();
              state = State::kPathStart;
            } else {
              auto host = parse_host(buffer, !special);
              if (!host) return std::nullopt;
              // "localhost" as a file host is stored as the empty host.
              if (*host == "localhost") host->clear();
              url.host_ = std::move(*host);
              buffer.clear();
              state = State::kPathStart;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case State::kPathStart:
          // For special schemes the leading slash or backslash is consumed here, and any other
          // byte is reread as the start of the first segment.
          if (special) {
            state = State::kPath;
            if (c != '/' && c != '\\') --pointer;
          } else if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            state = State::kPath;
            if (c != '/') --pointer;
          }
          break;

        case State::kPath:
          if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special && c == '\\');
            // ".." removes a segment. When it ends the path (no slash follows), an empty segment
            // is added so that "/a/b/.." yields "/a/". A single dot at the end likewise adds an
            // empty segment, and "." followed by a slash adds nothing.
            if (is_double_dot(buffer)) {
              shorten_path(url);
              if (!slash) url.path_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // The first segment of a file path that is a drive letter is normalised, so "C|"
              // becomes "C:".
              if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
                buffer[1] = ':';
              url.path_.push_back(std::move(buffer));
            }
            buffer.clear();
            if (c == '?') {
              url.query_ = std::string();
              state = State::kQuery;
            }
            if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            }
          } else {
            // This code point and the run of those after it that do not end the segment.
            std::ptrdiff_t q = pointer;
            // The run stops before a segment terminator or at the end. Setting pointer to q-1
            // makes the loop's increment land on the terminator, which is then handled above.
            for (; q < n; ++q) {
              const auto b = static_cast<unsigned char>(input[static_cast<size_t>(q)]);
              if (b == '/' || b == '?' || b == '#' || (special && b == '\\')) break;
            }
            append_encoded(buffer, run(pointer, q), detail::kPath);
            pointer = q - 1;
          }
          break;

        case State::kOpaquePath:
          if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c == ' ') {
            // A space is stored as "%20" only when '?' or '#' follows, so the space is not lost as
            // trailing space when the path is reparsed from href.
            const int next = at(pointer + 1);
            if (next == '?' || next == '#') {
              url.opaque_path_text_ += "%20";
            } else {
              url.opaque_path_text_.push_back(' ');
            }
          } else if (c != kEof) {
            std::ptrdiff_t q = pointer;
            for (; q < n; ++q) {
              const auto b = static_cast<unsigned char>(input[static_cast<size_t>(q)]);
              if (b == '?' || b == '#' || b == ' ') break;
            }
            // The run stops at spaces so that each one goes through the check above.
            append_encoded(url.opaque_path_text_, run(pointer, q), detail::kC0Control);
            pointer = q - 1;
          }
          break;

        case State::kQuery:
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            // Special schemes use their own query encode set; the whole run up to '#' or the end
            // is encoded in one call.
            const auto set = special ? detail::kSpecialQuery : detail::kQuery;
            std::ptrdiff_t q = pointer;
            while (q < n && input[static_cast<size_t>(q)] != '#') ++q;
            append_encoded(*url.query_, run(pointer, q), set);
            pointer = q - 1;
          }
          break;

        case State::kFragment:
          if (c != kEof) {
            // Everything to the end belongs to the fragment.
            url.fragment_->reserve(url.fragment_->size() + static_cast<size_t>(n - pointer));
            append_encoded(*url.fragment_, std::string_view(input).substr(static_cast<size_t>(pointer)),
                           detail::kFragment);
            // The fragment takes all remaining input, so the next iteration sees kEof and the loop
            // ends.
            pointer = n - 1;
          }
          break;
      }
      // Stops once the byte at position n has been handled; a state that rewound from there gets
      // one more iteration.
      if (pointer >= n) break;
      ++pointer;
    }
    return url;
  }
};

// ---- Url -------------------------------------------------------------------------------------------------

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  // The "//" and authority are written only when there is a host. Credentials appear only when at
  // least one of the two is non-empty, and the colon only with a password.
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::protocol() const {
  return scheme_ + ":";
}
std::string Url::username() const {
  return username_;
}
std::string Url::password() const {
  return password_;
}

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const {
  return host_ ? *host_ : std::string();
}
std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::pathname() const {
  // For opaque paths the stored text is returned as is. Otherwise each segment is prefixed with
  // '/', so an empty path gives "" and a single empty segment gives "/".
  if (opaque_path_) return opaque_path_text_;
  std::string out;
  size_t total = 0;
  for (const auto& segment : path_) total += segment.size() + 1;
  out.reserve(total);
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // An empty query and an absent one both give "", unlike href, which still writes "?" for an
  // empty query.
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

Origin Url::origin() const {
  Origin origin;
  // For blob URLs the path is reparsed without a base; anything but an http(s) inner URL leaves
  // the origin as constructed here.
  if (scheme_ == "blob") {
    // The blob URL store is not modelled: the origin is that of the URL in the path when that is http(s).
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return origin;
  }
  // Only these schemes get a tuple origin. file and every other scheme keep the origin in the
  // state the Origin object starts in.
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    origin.opaque = false;
    origin.scheme = scheme_;
    origin.host = host_ ? *host_ : std::string();
    origin.port = port_;
  }
  return origin;
}

QueryPairs Url::query_pairs() const {
  // No query gives no pairs; an empty query also gives none, because form_urlencoded_parse skips
  // empty sequences.
  if (!query_) return {};
  return form_urlencoded_parse(*query_);
}

// Passing none removes the query entirely, so href drops the '?'; an empty string keeps a bare
// '?'.
void Url::set_query(std::optional<std::string> query) {
  if (!query) {
    query_.reset();
    return;
  }
  // Encoded as the query state would encode it, so that the URL stays one the parser gives back unchanged.
  std::string text = utf8_valid(*query) ? std::move(*query) : lossy_text(*query);
  std::string encoded;
  encoded.reserve(text.size());
  append_encoded(encoded, text, is_special() ? detail::kSpecialQuery : detail::kQuery);
  query_ = std::move(encoded);
}

void Url::append_pair(std::string_view name, std::string_view value) {
  // Existing pairs are decoded and the whole query is re-serialised, so their original encoding
  // (e.g. "%20" versus "+") is not preserved.
  QueryPairs pairs = query_pairs();
  pairs.emplace_back(std::string(name), std::string(value));
  query_ = form_urlencoded_serialize(pairs);
}

// ---- Origin ----------------------------------------------------------------------------------------------

std::string Origin::serialize() const {
  // Opaque origins serialise as "null", and same_origin below treats them as equal to nothing, not
  // even themselves.
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Origin::same_origin(const Origin& other) const {
  if (opaque || other.opaque) return false;
  return scheme == other.scheme && host == other.host && port == other.port;
}

// ---- Entry points ----------------------------------------------------------------------------------------

std::optional<Url> parse(std::string_view input, const Url* base) {
  return Parser::run(input, base);
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
  // The base string is parsed first with no base of its own. If it fails, the whole call fails
  // even when input is absolute.
  auto parsed_base = Parser::run(base, nullptr);
  if (!parsed_base) return std::nullopt;
  return Parser::run(input, &*parsed_base);
}

// ---- application/x-www-form-urlencoded -------------------------------------------------------------------

QueryPairs form_urlencoded_parse(std::string_view input) {
  QueryPairs pairs;
  size_t start = 0;
  // The loop condition is <= so that the final sequence after the last '&' is read; the break
  // below ends it.
  while (start <= input.size()) {
    size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    // Empty sequences are skipped, so "a=1&&b" gives two pairs, the second ("b", "").
    if (!sequence.empty()) {
      const size_t eq = sequence.find('=');
      std::string name(sequence.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
      // '+' becomes a space before percent-decoding, so a literal plus must arrive as "%2B" to
      // survive as '+'.
      for (char& ch : name)
        if (ch == '+') ch = ' ';
      for (char& ch : value)
        if (ch == '+') ch = ' ';
      // Percent-decoding may produce invalid UTF-8; lossy_text replaces it so every name and value
      // is valid text.
      pairs.emplace_back(lossy_text(detail::percent_decode(name)), lossy_text(detail::percent_decode(value)));
    }
    if (end == input.size()) break;
    start = end + 1;
  }
  return pairs;
}

std::string form_urlencoded_serialize(const QueryPairs& pairs) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    // Spaces become '+'; every other byte is encoded with the form-urlencoded set, so a literal
    // '+' in the text is encoded rather than read back as a space.
    const std::string valid = lossy_text(text);
    for (char ch : valid) {
      if (ch == ' ') {
        out.push_back('+');
      } else {
        append_encoded(out, static_cast<unsigned char>(ch), detail::kFormUrlencoded);
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : pairs) {
    // Every pair is written as name=value, even with an empty value, so ("b", "") gives "b=".
    if (!first) out.push_back('&');
    first = false;
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

// Leading and trailing slashes are ignored, so "/a/b/" gives "a", "b". An empty or all-slash path
// gives one empty segment, and "a//b" keeps an empty middle segment.
std::vector<std::string_view> path_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // The views point into the caller's path, so they are only valid while that text lives.
    segments.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

}  // namespace velmora::url
