// The display-free pieces of the desktop backend: the bridge's message format, download names, notification
// text, the browser launch, the XDG folders, the overlay picture and the local page origin's requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/desktop/desktop.bridge.hpp"
#include "platform/desktop/desktop.downloads.hpp"
#include "platform/desktop/desktop.icons.hpp"
#include "platform/desktop/desktop.local_pages.hpp"
#include "platform/desktop/desktop.machine.hpp"
#include "platform/desktop/desktop.notifications.hpp"
#include "platform/desktop/desktop.opener.hpp"

namespace velmora::desktop {
namespace {

// Each case pairs a message with whether it decodes and with the expected command name, or else
// the exact error text. A wrong, missing or non-string "t" all give the same caller error. An
// empty "b" decodes, but the three-character "AP8" is refused while the four-character "AP8H"
// decodes. Input that is not a JSON object, or does not parse at all, gets only the bare
// "malformed bridge message".
TEST(BridgeMessage, DecodesJsonArgumentsBytesAndRefusesEverythingElse) {
  const std::string token = "0123abcd";
  struct Case {
    std::string text;
    bool ok;
    std::string name_or_error;
  };
  const Case cases[] = {
      {R"({"t":"0123abcd","c":"badge","a":{"n":5}})", true, "badge"},
      {R"({"t":"0123abcd","c":"win_min","a":null})", true, "win_min"},
      {R"({"t":"0123abcd","c":"dl_open"})", true, "dl_open"},
      {R"({"t":"0123abcd","c":"notify","b":"AP8H"})", true, "notify"},
      {R"({"t":"0123abcd","c":"notify","b":""})", true, "notify"},
      {R"({"c":"badge","a":{}})", false, "the caller is not this window's page"},
      {R"({"t":"0123abce","c":"badge","a":{}})", false, "the caller is not this window's page"},
      {R"({"t":7,"c":"badge"})", false, "the caller is not this window's page"},
      {R"({"t":"0123abcd","a":{}})", false, "malformed bridge message: no command name"},
      {R"({"t":"0123abcd","c":5})", false, "malformed bridge message: no command name"},
      {R"({"t":"0123abcd","c":"x","b":"AP8"})", false, "malformed bridge message: bytes are not base64 text"},
      {R"({"t":"0123abcd","c":"x","b":[0]})", false, "malformed bridge message: bytes are not base64 text"},
      {R"(["t","c"])", false, "malformed bridge message"},
      {R"({"t":"0123abcd","c":"x",)", false, "malformed bridge message"},
      {"", false, "malformed bridge message"},
  };
  // ASSERT_EQ ends the whole test at the first case whose success flag differs, so later cases go
  // unchecked. Streaming c.text names the input that failed.
  for (const auto& c : cases) {
    auto decoded = decode_bridge_message(c.text, token);
    ASSERT_EQ(decoded.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(decoded->name, c.name_or_error) << c.text;
    } else {
      EXPECT_EQ(decoded.error().message, c.name_or_error) << c.text;
    }
  }
}

// The payload is a variant: "a" always yields the json alternative and "b" the Bytes alternative.
TEST(BridgeMessage, KeepsThePayloadKind) {
  auto json_call = decode_bridge_message(R"({"t":"k","c":"badge","a":{"n":5}})", "k");
  ASSERT_TRUE(json_call.ok());
  EXPECT_EQ(std::get<json>(json_call->payload), json({{"n", 5}}));
  // A JSON array of numbers stays JSON: only the "b" form is a bytes payload.
  auto array_call = decode_bridge_message(R"({"t":"k","c":"notify","a":[0,255,7]})", "k");
  ASSERT_TRUE(array_call.ok());
  EXPECT_EQ(std::get<json>(array_call->payload), json::parse("[0,255,7]"));
  auto bytes_call = decode_bridge_message(R"({"t":"k","c":"notify","b":"AP8H"})", "k");
  ASSERT_TRUE(bytes_call.ok());
  EXPECT_EQ(std::get<Bytes>(bytes_call->payload), (Bytes{0, 255, 7}));
  auto no_args = decode_bridge_message(R"({"t":"k","c":"win_min"})", "k");
  // A message with no "a" and no "b" gives a JSON null payload, the same as an explicit "a":null.
  EXPECT_EQ(std::get<json>(no_args->payload), json(nullptr));
  // Command names are any text the page wrote, compared later byte for byte.
  auto odd = decode_bridge_message(R"({"t":"k","c":"Badge \u0000 ë","a":{}})", "k");
  EXPECT_EQ(odd->name, std::string("Badge \0 \xc3\xab", 10));
}

// The quote inside the token comes back backslash-escaped in the script, so the token cannot end
// the literal early.
TEST(BridgeMessage, ScriptCarriesTheTokenAsAStringLiteral) {
  std::string script = bridge_script("ab\"cd");
  EXPECT_NE(script.find(R"(var token = "ab\"cd";)"), std::string::npos);
  EXPECT_NE(script.find(R"(handlers["velmora"])"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
}

// The invalid byte 0xFF becomes the UTF-8 replacement character EF BF BD, so the reply is always
// valid JSON text.
TEST(BridgeReply, IsJsonTextEvenForInvalidUtf8) {
  EXPECT_EQ(encode_bridge_reply(json{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(encode_bridge_reply(nullptr), "null");
  EXPECT_EQ(encode_bridge_reply(json("x\xff"
                                     "y")),
            "\"x\xef\xbf\xbdy\"");
  // A rejection's text is a JSON string: a NUL in it is escaped, so it survives a C string.
  EXPECT_EQ(encode_bridge_rejection(std::string("Command badge\0 not allowed by ACL", 33)),
            R"("Command badge\u0000 not allowed by ACL")");
}

// Only the last component after a '/' or '\' survives. Control characters such as newline, tab and
// 0x7f are dropped, and non-ASCII text is kept. An empty result, ".", ".." or a trailing separator
// becomes "download".
TEST(DownloadNames, StayInsideTheirFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"/absolute/name.txt", "name.txt"},
      {"dir/", "download"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"a\nb\tc\x7f.txt", "abc.txt"},
      {"보고서 (최종).hwp", "보고서 (최종).hwp"},
  };
  for (const auto& [suggested, name] : cases) EXPECT_EQ(safe_file_name(suggested), name) << suggested;
}

// Only <, > and & are replaced, and quotes pass through. An existing entity is escaped again, so
// "&amp;" turns into "&amp;amp;".
TEST(NotificationText, EscapesMarkupCharactersOnly) {
  EXPECT_EQ(escape_notification_markup("a < b && c > d"), "a &lt; b &amp;&amp; c &gt; d");
  EXPECT_EQ(escape_notification_markup("<b>굵게</b> \"q\" 'a'"), "&lt;b&gt;굵게&lt;/b&gt; \"q\" 'a'");
  EXPECT_EQ(escape_notification_markup("&amp;"), "&amp;amp;");
}

// Only rundll32 with url.dll,FileProtocolHandler and exactly one URL becomes xdg-open. The program
// name matches regardless of case and with or without ".EXE". The URL stays one argument,
// untouched, with its space and $(id) kept. An empty argument, or one like --help, is refused.
TEST(ProcessForLinux, TurnsTheBrowserLaunchIntoXdgOpen) {
  const std::string url = "https://example.com/a b?x=$(id)";
  struct Case {
    ProcessSpec in;
    std::optional<ProcessSpec> out;  // none: refused
  };
  const Case cases[] = {
      {{"rundll32", {"url.dll,FileProtocolHandler", url}, true}, ProcessSpec{"xdg-open", {url}, true}},
      {{"RUNDLL32.EXE", {"url.dll,FileProtocolHandler", url}, true}, ProcessSpec{"xdg-open", {url}, true}},
      {{"rundll32", {"url.dll,FileProtocolHandler", "--help"}, true}, std::nullopt},
      {{"rundll32", {"url.dll,FileProtocolHandler", ""}, true}, std::nullopt},
      // Anything else is started as given.
      {{"rundll32", {"shell32.dll,Control_RunDLL"}, false},
       ProcessSpec{"rundll32", {"shell32.dll,Control_RunDLL"}}},
      {{"rundll32", {"url.dll,FileProtocolHandler", url, "extra"}, false},
       ProcessSpec{"rundll32", {"url.dll,FileProtocolHandler", url, "extra"}}},
      {{"/usr/bin/installer", {"/S", "--flag"}, false}, ProcessSpec{"/usr/bin/installer", {"/S", "--flag"}}},
  };
  for (const auto& c : cases) {
    auto out = process_for_linux(c.in);
    // A refusal is checked only through ok(). The converted spec is compared only when one is
    // expected.
    ASSERT_EQ(out.ok(), c.out.has_value()) << c.in.program;
    if (c.out) {
      EXPECT_EQ(*out, *c.out);
    }
  }
}

// Only the velmora scheme with a host of exactly "localhost" and no port or user is accepted. The
// query and fragment are cut off, and an empty path becomes "/".
TEST(LocalPages, ServeOnlyTheLocalHostAndKeepOnlyThePath) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"velmora://localhost/", "/"},
      {"velmora://localhost", "/"},
      {"velmora://localhost/index.html", "/index.html"},
      {"velmora://localhost/index.html?x=1#top", "/index.html"},
      {"velmora://localhost?x=1", "/"},
      {"velmora://localhost/a/b.js#f", "/a/b.js"},
      {"velmora://localhost/%69ndex.html", "/%69ndex.html"},  // exact keys: no decoding
      // Another host, a port, a user, another scheme: not the local origin.
      {"velmora://localhost.evil/", std::nullopt},
      {"velmora://elsewhere/index.html", std::nullopt},
      {"velmora://localhost:8080/", std::nullopt},
      {"velmora://user@localhost/", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(local_page_path(uri), path) << uri;
}

// The type comes from the extension of the last path segment, matched regardless of case. A
// leading dot, an extension on a folder, or no known extension all give application/octet-stream.
TEST(LocalPages, ContentTypeFollowsTheExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/INDEX.HTM", "text/html"},
      {"/a/app.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/data.json", "application/json"},
      {"/icon.png", "image/png"},
      {"/archive.html.gz", "application/octet-stream"},
      {"/.html", "application/octet-stream"},  // a hidden file, no extension
      {"/dir.html/file", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(local_page_content_type(path), type) << path;
}

// The variable's value is used only when it is an absolute path. Null, empty or relative values
// fall back to home joined with the given default.
TEST(XdgFolders, TakeOnlyAbsoluteValues) {
  const std::filesystem::path home = "/home/user";
  EXPECT_EQ(xdg_base_dir("/data", home, ".local/share"), "/data");
  EXPECT_EQ(xdg_base_dir(nullptr, home, ".local/share"), "/home/user/.local/share");
  EXPECT_EQ(xdg_base_dir("", home, ".cache"), "/home/user/.cache");
  EXPECT_EQ(xdg_base_dir("relative/dir", home, ".cache"), "/home/user/.cache");
}

// Repeats the four RGBA bytes width*height times, so a 48×48 image holds 9216 bytes.
Image solid(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba) {
  Image image{{}, width, height};
  for (uint32_t i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), rgba.begin(), rgba.end());
  return image;
}

// Rows are width pixels of 4 bytes each. For example, (23, 47) in a 48-wide image starts at
// (47*48+23)*4 = 9116.
std::array<uint8_t, 4> at(const Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.rgba[(y * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The 32×32 badge is scaled to 24×24 and placed at (24, 24). Column 23 is still icon in every row,
// and pixel 24 is the first one of the badge.
TEST(Overlay, ScalesTheBadgeIntoTheLowerRightQuarter) {
  const Image base = solid(48, 48, {0, 98, 224, 255});
  Image badge = solid(32, 32, {214, 48, 49, 255});
  Image out = compose_overlay(base, badge);
  ASSERT_EQ(out.width, 48u);
  ASSERT_EQ(out.height, 48u);
  EXPECT_EQ(at(out, 23, 23), (std::array<uint8_t, 4>{0, 98, 224, 255}));
  EXPECT_EQ(at(out, 23, 47), (std::array<uint8_t, 4>{0, 98, 224, 255}));
  EXPECT_EQ(at(out, 24, 24), (std::array<uint8_t, 4>{214, 48, 49, 255}));
  EXPECT_EQ(at(out, 47, 47), (std::array<uint8_t, 4>{214, 48, 49, 255}));
}

// On a 4×4 icon the 2×2 badge fills (2..3, 2..3) unscaled. Red at alpha 128 over opaque blue gives
// 255*128/255 = 128 red and 255*127/255 = 127 blue. The fully transparent badge pixel at (3, 3)
// leaves the icon's blue.
TEST(Overlay, BlendsTransparentBadgePixelsOverTheIcon) {
  const Image base = solid(4, 4, {0, 0, 255, 255});
  Image badge = solid(2, 2, {255, 0, 0, 0});  // fully transparent
  // Byte 0 is red, which is already 255, and byte 3 is the first pixel's alpha.
  badge.rgba[0] = 255, badge.rgba[3] = 128;   // top-left half transparent red
  Image out = compose_overlay(base, badge);
  EXPECT_EQ(at(out, 3, 3), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(at(out, 2, 2), (std::array<uint8_t, 4>{128, 0, 127, 255}));
  // Without an icon the badge sits in the lower-right quarter of a transparent square.
  Image alone = compose_overlay(std::nullopt, solid(32, 32, {214, 48, 49, 255}));
  EXPECT_EQ(alone.width, 32u);
  EXPECT_EQ(at(alone, 0, 0)[3], 0);
  EXPECT_EQ(at(alone, 31, 31), (std::array<uint8_t, 4>{214, 48, 49, 255}));
  // A broken icon counts as none; a broken badge leaves the icon as it is.
  Image broken{{1, 2, 3}, 4, 4};
  // A broken icon is treated as no icon, so the output takes the 8-wide badge's size.
  EXPECT_EQ(compose_overlay(broken, solid(8, 8, {1, 1, 1, 255})).width, 8u);
  EXPECT_EQ(compose_overlay(base, broken), base);
}

}  // namespace
}  // namespace velmora::desktop
