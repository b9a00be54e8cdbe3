// The pure pieces of the browser sign-in: recognising start addresses, the addresses sent to the browser and
// to the main window, the loopback request line and the answer to the browser.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/origin.hpp"
#include "services/signin/signin.hpp"

namespace velmora {
namespace {

// login_provider names a provider only when the address has the same scheme, host and port as
// app_url() and its path is exactly /auth/<provider>/start, with any number of trailing slashes.
// The host compares case-insensitively, the provider segment case-sensitively and still
// percent-encoded, and query and fragment are ignored.
TEST(SigninProvider, OnlyTheApplicationsAuthStartPathsNameAProvider) {
  struct Case {
    const char* url;
    const char* provider;  // nullptr: none
  };
  // The default port 443 written out still matches, while plain http, port 8443, another host, a
  // relative address and empty text name no provider.
  for (const auto& c : std::initializer_list<Case>{
           {"https://app.velmora.example/auth/google/start", "google"},
           {"https://app.velmora.example/auth/kakao/start/", "kakao"},
           {"https://app.velmora.example/auth/naver/start///", "naver"},
           {"https://app.velmora.example:443/auth/google/start?next=%2Fhome#top", "google"},
           {"https://APP.velmora.example/auth/kakao/start", "kakao"},
           {"https://app.velmora.example/auth/Google/start", nullptr},
           {"https://app.velmora.example/auth//start", nullptr},
           {"https://app.velmora.example/auth/start", nullptr},
           {"https://app.velmora.example/auth/google/start/x", nullptr},
           {"https://app.velmora.example/auth/google", nullptr},
           {"https://app.velmora.example/auth/googl/start", nullptr},
           {"https://app.velmora.example/auth/%67oogle/start", nullptr},  // compared percent-encoded
           {"https://app.velmora.example/x/auth/google/start", nullptr},
           {"https://app.velmora.example///", nullptr},
           {"https://app.velmora.example", nullptr},
           {"https://elsewhere.example/auth/google/start", nullptr},
           {"http://app.velmora.example/auth/google/start", nullptr},
           {"https://app.velmora.example:8443/auth/google/start", nullptr},
           {"auth/google/start", nullptr},
           {"", nullptr},
       }) {
    auto provider = login_provider(c.url, app_url());
    if (c.provider == nullptr) {
      // value_or prints the provider that should not have come back in the failure message.
      EXPECT_FALSE(provider.has_value()) << c.url << " gave " << provider.value_or("");
    } else {
      EXPECT_EQ(provider, std::optional<std::string>(c.provider)) << c.url;
    }
  }
}

// hex_lower writes two lowercase digits per byte, high half first, so 0x0f gives "0f" and 0xa0
// gives "a0"; no bytes give empty text. sha256_hex hashes the bytes of its text and hex-encodes
// the 32-byte digest, so each expected value has 64 characters.
TEST(SigninDigest, HexIsLowerCaseHighHalfFirstAndTheChallengeIsTheSha256OfTheVerifierText) {
  const std::array<uint8_t, 5> bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// login_request_url removes every app, client, v and port pair from the start query, wherever and
// however often they stand. It keeps the other pairs in their order, written again
// form-urlencoded, and then appends app=desktop, the given port and the third argument as v.
TEST(SigninRequestUrl, TheQueryKeepsItsOwnPairsAndEndsWithAppPortAndChallenge) {
  // Each expected URL below ends in "v=", and the test appends this 64-character value to it.
  const std::string v(64, 'c');
  struct Case {
    const char* start;
    const char* request;
  };
  // In the fourth case the bare key "app" is removed, "V" stays because keys compare exactly, %20
  // becomes "+", "~" becomes %7E, and the already encoded multi-byte character is written
  // unchanged.
  for (const auto& c : std::initializer_list<Case>{
           {"https://app.velmora.example/auth/google/start?app=x&client=y&next=%2Fhome&v=1&port=2",
            "https://app.velmora.example/auth/google/start?next=%2Fhome&app=desktop&port=4711&v="},
           {"https://app.velmora.example/auth/kakao/start/",
            "https://app.velmora.example/auth/kakao/start/?app=desktop&port=4711&v="},
           {"https://app.velmora.example/auth/naver/start?",
            "https://app.velmora.example/auth/naver/start?app=desktop&port=4711&v="},
           // Pairs are decoded and written again form-urlencoded; keys compare exactly.
           {"https://app.velmora.example/auth/google/start?q=a%20b+c&V=up&app&x=~*-._%E2%9C%93",
            "https://app.velmora.example/auth/google/"
            "start?q=a+b+c&V=up&x=%7E*-._%E2%9C%93&app=desktop&port=4711&v="},
           // A removed key is removed wherever it stands, also when repeated.
           {"https://app.velmora.example/auth/google/start?port=1&a=1&port=3&b=2",
            "https://app.velmora.example/auth/google/start?a=1&b=2&app=desktop&port=4711&v="},
       }) {
    auto start = url::parse(c.start);
    // ASSERT stops this case before the failed parse is dereferenced.
    ASSERT_TRUE(start) << c.start;
    EXPECT_EQ(login_request_url(*start, 4711, v), c.request + v) << c.start;
  }
  // The fragment stays after the new query.
  auto with_fragment = url::parse("https://app.velmora.example/auth/google/start?a=1#f");
  ASSERT_TRUE(with_fragment);
  // Port 0 is written as it is, and the fragment is put back after the appended pairs.
  EXPECT_EQ(login_request_url(*with_fragment, 0, "ab"),
            "https://app.velmora.example/auth/google/start?a=1&app=desktop&port=0&v=ab#f");
}

// login_finish_url puts code and verifier on /auth/app/finish under the application origin,
// form-urlencoded. A space becomes "+", and "+", "%", "/", "&" and "=" are percent-escaped, so "a
// b+c%/&=" turns into "a+b%2Bc%25%2F%26%3D". A base that does not parse gives nullopt.
TEST(SigninFinishUrl, TheCodeAndVerifierAreWrittenFormUrlencodedOnTheApplicationsFinishPath) {
  EXPECT_EQ(login_finish_url(app_url(), "a b+c%/&=", "0f"),
            "https://app.velmora.example/auth/app/finish?code=a+b%2Bc%25%2F%26%3D&verifier=0f");
  EXPECT_EQ(login_finish_url("not a url", "x", "0f"), std::nullopt);
}

// callback_code ends the line at CRLF or at the end of the text and splits it on Unicode
// White_Space. It reads the second word as the request target, with an empty path taken as the
// root. It returns the decoded value of the first query pair whose key is exactly "code", and an
// empty first value means no code, even when a later pair has one. A line that is not valid UTF-8
// counts as empty.
TEST(SigninRequestLine, TheCodeIsTheFirstCodePairOfTheSecondWord) {
  struct Case {
    std::string line;
    const char* code;  // nullptr: none
  };
  // Decoding handles both percent escapes and "+": "4%2F0Ab" gives "4/0Ab" and "a+b%21" gives "a
  // b!". The fragment is dropped, and a one-word line has no target.
  for (const auto& c : std::initializer_list<Case>{
           {"GET /?code=abc HTTP/1.1\r\n", "abc"},
           {"GET /callback?state=s&code=4%2F0Ab HTTP/1.1\r\n", "4/0Ab"},
           {"GET ?code=a+b%21 HTTP/1.1\r\n", "a b!"},  // no path: the root path with that query
           {"GET /?code=x#frag HTTP/1.1\r\n", "x"},
           {"GET /?code=&code=x HTTP/1.1\r\n", nullptr},  // the first code pair decides
           {"GET /?code=x&code= HTTP/1.1\r\n", "x"},
           {"GET /?Code=x HTTP/1.1\r\n", nullptr},
           {"GET /favicon.ico HTTP/1.1\r\n", nullptr},
           {"GET /?error=access_denied HTTP/1.1\r\n", nullptr},
           {"GET\r\n", nullptr},
           {"GET /?code=x", "x"},  // no line end: the end of the stream ends the line
           {"", nullptr},
           {"\r\n", nullptr},
           // Any Unicode White_Space separates, runs count as one, leading ones are no word.
           {"GET\t \t/?code=y HTTP/1.1", "y"},
           {"\xE2\x80\xA8GET\xC2\xA0/?code=z\xE3\x80\x80HTTP/1.1", "z"},
           {"GET\xC2\x85/?code=n\xE1\x9A\x80HTTP/1.1", "n"},
           {"GET /?code=ab\xE2\x80\xAF"
            "cd HTTP/1.1",
            "ab"},
           {"GET\x0B/?code=vt HTTP/1.1", "vt"},
           // Not White_Space: stays inside the word.
           {"GET /?code=a\xE2\x80\x8B"
            "b HTTP/1.1",
            "a\xE2\x80\x8B"
            "b"},
           {"GET /?code=a\x1F"
            "b HTTP/1.1",
            "a\x1F"
            "b"},
           // Not UTF-8: an empty line.
           {"GET /?code=x\xFF HTTP/1.1", nullptr},
           {"GET /?code=x\xC0\xA0 HTTP/1.1", nullptr},          // overlong
           {"GET /?code=x\xED\xA0\x80 HTTP/1.1", nullptr},      // surrogate
           {"GET /?code=x\xF4\x90\x80\x80 HTTP/1.1", nullptr},  // past U+10FFFF
           {"GET /?code=x\xE2\x80 HTTP/1.1", nullptr},          // cut short
           // A target that does not make a URL.
           {"GET :99999/?code=x HTTP/1.1", nullptr},
       }) {
    auto code = callback_code(c.line);
    if (c.code == nullptr) {
      EXPECT_FALSE(code.has_value()) << "'" << c.line << "' gave '" << code.value_or("") << "'";
    } else {
      EXPECT_EQ(code, std::optional<std::string>(c.code)) << "'" << c.line << "'";
    }
  }
}

TEST(SigninReply, TheAnswersAreFixedPagesWithTheirExactLength) {
  // login_reply builds a whole HTTP/1.1 answer: a status line, content-type, content-length,
  // connection: close, a blank line and a fixed HTML page.
  const std::string failure = login_reply(false);
  const std::string failure_body =
      "<!doctype html><meta charset=utf-8><title>Velmora™</title><body style=\"font:16px -apple-system,Segoe "
      "UI,sans-serif;padding:48px;text-align:center;color:#16181D\"><h2>로그인을 마치지 못했습니다</h2><p "
      "style=\"color:#5B606B\">Velmora™ 앱에서 다시 눌러 주세요.</p></body>";
  // The length is taken from failure_body.size(), so it counts UTF-8 bytes rather than characters,
  // which matters for the non-ASCII page text.
  EXPECT_EQ(failure, "HTTP/1.1 400 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
                         std::to_string(failure_body.size()) + "\r\nconnection: close\r\n\r\n" +
                         failure_body);

  const std::string success = login_reply(true);
  // rfind from position 0 only tests for a prefix.
  EXPECT_EQ(success.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(success.find("<h2>로그인했습니다</h2><p style=\"color:#5B606B\">이 창은 닫고 Velmora™ 앱으로 "
                         "돌아가세요.</p></body>"),
            std::string::npos);
  // For both answers, the declared content-length must equal the number of bytes after the blank
  // line that ends the header.
  for (const std::string& reply : {failure, success}) {
    const auto head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // 16 is the length of "content-length: ", so length_at points at the first digit.
    const auto length_at = reply.find("content-length: ") + 16;
    const auto length = std::stoul(reply.substr(length_at, reply.find("\r\n", length_at) - length_at));
    // The 4 skips the CRLF CRLF that ends the header.
    EXPECT_EQ(length, reply.size() - head_end - 4);
  }
}

}  // namespace
}  // namespace velmora
