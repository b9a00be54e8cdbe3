/*
 * Parses and orders semantic version strings. parse splits the text at the first '+' (build
 * metadata), then splits what precedes it at its first '-' (pre-release). It checks each
 * dot-separated identifier and reads exactly three numbers from the remainder. compare_ids
 * supplies the identifier-by-identifier order that operator<=> uses for both the pre-release and
 * build lists. parse_lenient only strips leading 'v' characters first.
 */
#include "support/semver/semver.hpp"

#include <charconv>

namespace velmora::semver {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<uint64_t> number(std::string_view s) {
  // Accepts "0" but refuses "01".
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Values past the uint64_t range, such as 18446744073709551616, fail here.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at each '.'. An empty identifier ("1..2", a trailing dot, or an empty s) refuses the
// whole list. Leading zeros are refused only when numeric_no_leading_zero is set, which holds for
// pre-release but not for build metadata, so "+001" parses.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_no_leading_zero) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_ident_char(c)) return std::nullopt;
    if (numeric_no_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]);
    bool bn = is_digits(b[i]);
    if (an && bn) {
      // Numbers compare by value: a longer text (no leading zeros in pre-release) is larger.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // Once leading zeros are stripped, a longer digit string is larger: "10" beats "9" by length
      // alone. "007" and "7" tie at this position.
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
    } else if (an != bn) {
      // An all-digit identifier sorts below one with letters or '-'.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  // All shared positions are equal, so the shorter list is smaller: ["alpha"] < ["alpha", "1"].
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Joins identifiers with '.', so the output re-parses to the same lists.
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // Gives 1.0.0-rc.1 < 1.0.0 < 1.0.0+1.
  if (pre.empty() != o.pre.empty())
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_ids(pre, o.pre); c != 0) return c;
  if (build.empty() != o.build.empty())
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_ids(build, o.build);
}

std::optional<Version> parse(std::string_view text) {
  Version v;
  // The first '+' starts the build part, so "1.0.0+a-b" has the single build identifier "a-b" and
  // no pre-release.
  std::size_t plus = text.find('+');
  std::string_view core = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto b = identifiers(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
  }
  // Only the first '-' splits, so "1.0.0-rc-1" has the single pre-release identifier "rc-1".
  std::size_t dash = core.find('-');
  std::string_view nums = core.substr(0, dash);
  if (dash != std::string_view::npos) {
    auto p = identifiers(core.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
  }
  std::size_t d1 = nums.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = nums.find('.', d1 + 1);
  if (d2 == std::string_view::npos || nums.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  auto ma = number(nums.substr(0, d1));
  auto mi = number(nums.substr(d1 + 1, d2 - d1 - 1));
  auto pa = number(nums.substr(d2 + 1));
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::optional<Version> parse_lenient(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return parse(text);
}

}  // namespace velmora::semver
