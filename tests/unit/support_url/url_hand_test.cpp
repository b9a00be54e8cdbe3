// Hand cases for what the rest of the system relies on: origins, capitals, IDN hosts, opaque origins,
// application/x-www-form-urlencoded, append_pair and robustness on hostile input.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/url/url.hpp"

namespace {

using velmora::url::form_urlencoded_parse;
using velmora::url::form_urlencoded_serialize;
using velmora::url::parse;
using velmora::url::QueryPairs;

// Both texts must parse; if either parse fails, the result counts as a different origin.
bool same_origin(std::string_view a, std::string_view b) {
  auto ua = parse(a);
  auto ub = parse(b);
  return ua && ub && ua->origin().same_origin(ub->origin());
}

// An explicit default port, even one written 0443, is dropped. It compares equal to no port,
// disappears from href, and leaves port() empty and port_number() unset, while 8443 is kept.
TEST(UrlOrigin, DefaultPortWrittenOut) {
  EXPECT_TRUE(same_origin("https://app.velmora.example", "https://app.velmora.example:443/x?y#z"));
  EXPECT_TRUE(same_origin("http://h", "http://h:80/"));
  EXPECT_TRUE(same_origin("https://h", "https://h:0443/"));
  EXPECT_FALSE(same_origin("https://h", "https://h:444/"));
  EXPECT_FALSE(same_origin("https://h", "http://h/"));
  EXPECT_FALSE(same_origin("https://h", "https://sub.h/"));
  auto url = parse("https://h:443/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://h/");
  EXPECT_EQ(url->port(), "");
  EXPECT_FALSE(url->port_number());
  EXPECT_EQ(url->origin().serialize(), "https://h");
  auto other = parse("https://h:8443/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->origin().serialize(), "https://h:8443");
  EXPECT_EQ(other->port_number(), 8443);
}

TEST(UrlOrigin, Capitals) {
  // The scheme and host are lowercased, but the path keeps its capitals.
  auto url = parse("HTTPS://App.Velmora.EXAMPLE/Path");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->href(), "https://app.velmora.example/Path");
  EXPECT_TRUE(same_origin("HTTPS://APP.VELMORA.EXAMPLE", "https://app.velmora.example"));
}

TEST(UrlOrigin, IdnHost) {
  // The UTF-8 host "Bücher.de" is lowercased and turned into its xn-- Punycode label.
  auto url = parse(
      "https://B\xC3\xBC"
      "cher.de/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname(), "xn--bcher-kva.de");
  EXPECT_TRUE(
      same_origin("https://b\xC3\xBC"
                  "cher.de",
                  "https://xn--bcher-kva.de"));
  EXPECT_TRUE(same_origin("https://fa\xC3\x9F.de", "https://xn--fa-hia.de"));  // non-transitional: not "fass"
  EXPECT_FALSE(parse("https://\xE2\x80\x8D.example/"));                        // ZWJ alone: CheckJoiners
}

TEST(UrlOrigin, OpaqueNeverSameOrigin) {
  // Each of these schemes gives an opaque origin that serialises as "null" and is not the same
  // origin even as itself.
  for (const char* text :
       {"data:text/plain,hi", "file:///etc/passwd", "about:blank", "mailto:a@b", "blob:xyz"}) {
    auto a = parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_TRUE(a->origin().opaque) << text;
    EXPECT_EQ(a->origin().serialize(), "null") << text;
    EXPECT_FALSE(a->origin().same_origin(a->origin())) << text;
    EXPECT_FALSE(same_origin(text, text)) << text;
  }
  // Texts that do not parse at all are never the same origin either.
  EXPECT_FALSE(same_origin("", ""));
  EXPECT_FALSE(same_origin("word", "word"));
}

TEST(UrlOrigin, Blob) {
  // A blob URL takes the origin of the URL inside it, with the default port dropped; an inner ftp
  // URL gives an opaque origin.
  auto url = parse("blob:https://app.velmora.example:443/uuid");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin().serialize(), "https://app.velmora.example");
  EXPECT_TRUE(same_origin("blob:https://h/1", "https://h/"));
  EXPECT_TRUE(parse("blob:ftp://h/")->origin().opaque);
}

TEST(UrlParse, PathsAndRelative) {
  // Against /a/b/c, ".." leaves /a/, "./" is dropped and %2e%2E counts as "..", which removes y
  // and gives /a/x/z.
  auto url = parse("../x/./y/%2e%2E/z?q=1#f", std::string_view("https://h/a/b/c"));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://h/a/x/z?q=1#f");
  EXPECT_EQ(url->pathname(), "/a/x/z");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");
  EXPECT_FALSE(parse("x", std::string_view("not a base")));
  // The space and the two UTF-8 bytes of é are percent-encoded in the path.
  EXPECT_EQ(parse("https://h/a b/\xC3\xA9")->pathname(), "/a%20b/%C3%A9");
  EXPECT_EQ(parse("http://[0:0:0:0:0:ffff:1.2.3.4]/")->hostname(), "[::ffff:102:304]");
  // The last number in 0x7f.1 fills the three remaining bytes, which gives 127.0.0.1.
  EXPECT_EQ(parse("http://0x7f.1/")->hostname(), "127.0.0.1");
  // "C|" becomes the drive "C:", and ".." never removes the drive letter.
  EXPECT_EQ(parse("file:///C|/x/../..")->href(), "file:///C:/");
  EXPECT_TRUE(parse("sc:opaque path")->has_opaque_path());
}

TEST(UrlParse, HostileInput) {
  // Invalid UTF-8 and CESU-8 surrogates become U+FFFD; NUL bytes are encoded or refused; nothing crashes.
  auto url = parse(std::string_view("https://h/\xED\xA0\x80\xFF\x00x", 16));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD%00x");
  // Eleven bytes put the NUL inside the host, where it is refused rather than encoded.
  EXPECT_FALSE(parse(std::string_view("https://h\x00/", 11)));
  EXPECT_FALSE(parse("https://\xED\xA0\x80/"));
  const std::string big(1 << 20, 'a');
  // Linear time on such inputs is measured by bench/url, not asserted here.
  for (const std::string& text :
       {"https://h/" + big, "https://h/?" + big, "https://" + big + "/",
        "https://h/" +
            [] {
              std::string s;
              // 200000 repeats of "a/../" make about a megabyte of segments that all cancel out.
              for (int i = 0; i < 200000; ++i) s += "a/../";
              return s;
            }(),
        "https://" + std::string(1 << 20, '@') + "h/", "https://h:" + std::string(1 << 20, '0'),
        std::string(1 << 20, '\x00'), "sc:" + std::string(1 << 20, ' ') + "#"}) {
    auto u = parse(text);
    // Any of these inputs may fail to parse, but each one that parses must give an href that
    // parses back to itself.
    if (u) {
      EXPECT_EQ(parse(u->href())->href(), u->href());
    }
  }
}

TEST(FormUrlencoded, Parse) {
  // "+" becomes a space, empty pieces between "&" are skipped, a name without "=" gets an empty
  // value, and a broken escape such as %2 stays literal.
  EXPECT_EQ(form_urlencoded_parse("a=1&b=2+3&&c&=d&e=%41%2"),
            (QueryPairs{{"a", "1"}, {"b", "2 3"}, {"c", ""}, {"", "d"}, {"e", "A%2"}}));
  EXPECT_EQ(form_urlencoded_parse("%2B=%20+"), (QueryPairs{{"+", "  "}}));
  EXPECT_EQ(form_urlencoded_parse("a=b=c"), (QueryPairs{{"a", "b=c"}}));
  // Decoded bytes that are not valid UTF-8 become U+FFFD.
  EXPECT_EQ(form_urlencoded_parse("x=%FF"), (QueryPairs{{"x", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(form_urlencoded_parse("%EF%BB%BFx=1"), (QueryPairs{{"\xEF\xBB\xBFx", "1"}}));  // BOM kept
  EXPECT_TRUE(form_urlencoded_parse("").empty());
  EXPECT_TRUE(form_urlencoded_parse("&&").empty());
}

TEST(FormUrlencoded, Serialize) {
  // Names and values follow the same rule: a space becomes "+", "+" becomes %2B, "*-._" stay as
  // they are, and "~!'()" are escaped.
  EXPECT_EQ(form_urlencoded_serialize({{"a b", "c+d"}, {"*-._", "~!'()"}}), "a+b=c%2Bd&*-._=%7E%21%27%28%29");
  // The lone 0xFF is replaced by U+FFFD before it is percent-encoded.
  EXPECT_EQ(form_urlencoded_serialize({{"\xC3\xA9", "\xFF"}}), "%C3%A9=%EF%BF%BD");
  EXPECT_EQ(form_urlencoded_serialize({{"", ""}}), "=");
  EXPECT_EQ(form_urlencoded_serialize({}), "");
  const QueryPairs pairs{{"k", "v w"}, {"&=", "%"}};
  EXPECT_EQ(form_urlencoded_parse(form_urlencoded_serialize(pairs)), pairs);
}

TEST(UrlQuery, PairsAndAppend) {
  auto url = parse("https://h/s/x/chat/y?solo=0&solo=1");
  ASSERT_TRUE(url);
  // Repeated names are kept in their order, not merged.
  EXPECT_EQ(url->query_pairs(), (QueryPairs{{"solo", "0"}, {"solo", "1"}}));
  EXPECT_TRUE(parse("https://h/")->query_pairs().empty());

  auto u = parse("https://h/p#frag");
  // The new pair goes into a query placed before the existing fragment.
  u->append_pair("a b", "c&d");
  EXPECT_EQ(u->href(), "https://h/p?a+b=c%26d#frag");
  // An existing query is re-serialised as a whole, as URLSearchParams does.
  auto v = parse("https://h/p?x=%7e+y&z");
  v->append_pair("n", "\xC3\xA9");
  // Re-serialising turns %7e into %7E and the bare z into "z=".
  EXPECT_EQ(v->query(), "x=%7E+y&z=&n=%C3%A9");
  auto w = parse("https://h/p?");
  w->append_pair("", "");
  EXPECT_EQ(w->href(), "https://h/p?=");

  // nullopt removes the query together with its "?", while the empty string keeps a bare "?".
  // set_query escapes a space and "#" as %20 and %23, not with "+".
  u->set_query(std::nullopt);
  EXPECT_EQ(u->href(), "https://h/p#frag");
  u->set_query("a b#c");
  EXPECT_EQ(u->href(), "https://h/p?a%20b%23c#frag");
  u->set_query("");
  EXPECT_EQ(u->href(), "https://h/p?#frag");
  // search() is empty for an empty query, even though href still shows the "?".
  EXPECT_EQ(u->search(), "");
}

TEST(PathSegments, SplitsBetweenTheOuterSlashesKeepingInnerEmptySegments) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> segments;
  };
  const std::vector<Case> cases = {
      {"/s/space/chat/room", {"s", "space", "chat", "room"}},
      {"/s/space/chat/room/", {"s", "space", "chat", "room"}},  // a trailing slash adds no segment
      {"//api//files///", {"api", "", "files"}},                // only the outer runs of slashes go
      {"/%2F/x", {"%2F", "x"}},                                 // an encoded slash is no separator
      {"/", {""}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::url::path_segments(c.path), c.segments) << c.path;
}

}  // namespace

// The internal helpers: Punycode.
#include "support/url/detail.hpp"

namespace {

using velmora::url::detail::punycode_decode;
using velmora::url::detail::punycode_encode;

TEST(UrlDetail, Punycode) {
  EXPECT_EQ(punycode_encode(U"b\u00FCcher"), "bcher-kva");
  EXPECT_EQ(punycode_encode(U"\u00DF"), "zca");
  EXPECT_EQ(punycode_decode("bcher-kva"), std::u32string(U"b\u00FCcher"));
  EXPECT_EQ(punycode_decode("6qqa088eba"), std::u32string(U"\u4F60\u597D\u4F60\u597D"));
  // A long run of digits overflows the decoder's arithmetic, and the decode must fail rather than
  // wrap around.
  EXPECT_FALSE(punycode_decode("99999999999"));  // overflow
  EXPECT_FALSE(punycode_decode("a\xC3\xA9-x"));  // non-ASCII basic code point
}

}  // namespace
