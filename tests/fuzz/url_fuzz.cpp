// libFuzzer target for the URL parser (built by scripts/fuzz-url with clang, address and undefined
// sanitizers). Properties checked on every input (abort on a violation):
// - parsing never crashes; a parsed URL serialises to printable ASCII;
// - the href of a parsed URL parses again to the same href (with and without a base; after append_pair and
//   set_query too), and the origin of the re-parsed URL serialises the same;
// - the input read as application/x-www-form-urlencoded serialises and parses back to the same pairs.
// The input is used whole, and when it holds a line feed, as an input (before it) and a base (after it).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/url/url.hpp"

namespace {

using velmora::url::Url;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "url_fuzz: %s\n  <%.*s>\n  <%.*s>\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void check_url(const Url& url) {
  const std::string href = url.href();
  for (char c : href)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      fail("href not printable ASCII", href);
  auto again = velmora::url::parse(href);
  if (!again) fail("href does not parse", href);
  if (again->href() != href) fail("href changes when parsed again", href, again->href());
  if (again->origin().serialize() != url.origin().serialize()) fail("origin changes", href);
  if (url.origin().opaque && url.origin().same_origin(url.origin())) fail("opaque origin same-origin", href);
  // Components are consistent with the href.
  const std::string rebuilt_tail = url.pathname() + url.search() + url.hash();
  if (href.size() < rebuilt_tail.size()) fail("components longer than href", href);
}

void check_form(std::string_view data) {
  const auto pairs = velmora::url::form_urlencoded_parse(data);
  const std::string text = velmora::url::form_urlencoded_serialize(pairs);
  const auto back = velmora::url::form_urlencoded_parse(text);
  if (back != pairs) fail("form-urlencoded pairs change in a round trip", data, text);
  if (velmora::url::form_urlencoded_serialize(back) != text) fail("form-urlencoded text changes", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  auto url = velmora::url::parse(data);
  if (url) check_url(*url);

  const size_t lf = data.find('\n');
  if (lf != std::string_view::npos) {
    const std::string_view input = data.substr(0, lf), base_text = data.substr(lf + 1);
    auto base = velmora::url::parse(base_text);
    auto joined = velmora::url::parse(input, base_text);
    if (joined.has_value() && !base.has_value())
      fail("parse with a failing base succeeded", input, base_text);
    if (joined) check_url(*joined);
    if (base) {
      auto relative = velmora::url::parse(input, &*base);
      if (relative.has_value() != joined.has_value()) fail("the two base forms disagree", input, base_text);
      if (relative) {
        check_url(*relative);
        // Query manipulation keeps the URL a fixed point of the parser.
        relative->append_pair(input, base_text);
        check_url(*relative);
        const auto pairs = relative->query_pairs();
        if (pairs.empty()) fail("append_pair gave no pairs", relative->href());
        relative->set_query(std::string(input));
        check_url(*relative);
        relative->set_query(std::nullopt);
        check_url(*relative);
      }
    }
  }
  check_form(data);
  return 0;
}
