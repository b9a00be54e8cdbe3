/*
 * Tests the notify command end to end against the fake backend. Arguments are checked in a fixed
 * key order, and the origin guard silences pages from elsewhere. The toast's XML and template
 * depend on the system's major version, and the picture is saved to a single file under the app
 * id. Without toasts the call falls back to a plain notification. The tests also cover what a
 * click on a toast does: it runs on another thread, posts work that the test pumps on the main
 * thread, and that work brings the main window forward and sends its page to an in-app path.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "services/notifications/notifications.hpp"
#include "shell.hpp"

namespace velmora {
namespace {

using memory::MemToast;
using testing::effects;
using testing::kHome;
using testing::kLocalPage;
using testing::Shell;

constexpr const char* kAppId = "example.velmora.desktop";

// Every notification with a picture writes to this one path, so each new picture replaces the
// last.
std::filesystem::path picture_path(Shell& shell) {
  return shell.backend.root() / "local" / kAppId / "notice-face.png";
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes, and returns empty bytes if it cannot be opened.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The only toast shown so far.
MemToast only_toast(Shell& shell) {
  // Counts the toasts shown and reports a failure when the count is not one. An empty toast is
  // returned instead of reading from an empty list.
  auto toasts = shell.backend.toasts();
  EXPECT_EQ(toasts.size(), 1u);
  return toasts.empty() ? MemToast{} : toasts.front();
}

// A click on the toast, as the notification system makes it: from a thread of its own, while the main
// thread serves the work the click posts.
void click(Shell& shell, const MemToast& toast) {
  ASSERT_TRUE(toast.spec.on_activated);
  // off_main runs the callback on a separate thread. pump then runs whatever that callback posted
  // to the main queue.
  shell.off_main([&] { toast.spec.on_activated(); });
  shell.backend.pump();
}

std::string xml(const std::string& template_name, const std::string& image, const std::string& title,
                const std::string& body) {
  // Builds the toast XML: title in text 1, body in text 2, and the optional image element placed
  // before them.
  return "<toast><visual><binding template=\"" + template_name + "\">" + image + "<text id=\"1\">" + title +
         "</text><text id=\"2\">" + body + "</text></binding></visual></toast>";
}

// ---- The command as the page sees it

struct ArgsCase {
  const char* name;
  json args;
  const char* rejection;  // nullptr: shown, and answered null
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << c.name;
}

class NotifyArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(NotifyArgs, AreReadInOrder) {
  const ArgsCase& c = GetParam();
  Shell shell;
  auto outcome = shell.call("main", "notify", c.args);
  if (c.rejection == nullptr) {
    EXPECT_FALSE(outcome.rejected) << outcome.reason;
    EXPECT_TRUE(outcome.value.is_null());
    EXPECT_EQ(shell.backend.toasts().size(), 1u);
  } else {
    EXPECT_TRUE(outcome.rejected);
    EXPECT_EQ(outcome.reason, c.rejection);
    EXPECT_TRUE(shell.backend.toasts().empty());
    EXPECT_TRUE(shell.backend.notifications().empty());
  }
}

// Keys are read in the order title, body, url, icon. The first key that fails is the only one
// named, so with both url and icon wrong the rejection is about url.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyArgs,
    ::testing::Values(
        ArgsCase{"title and body only", {{"title", "t"}, {"body", "b"}}, nullptr},
        ArgsCase{"url and icon null",
                 {{"title", "t"}, {"body", "b"}, {"url", nullptr}, {"icon", nullptr}},
                 nullptr},
        ArgsCase{"missing title",
                 {{"body", "b"}},
                 "invalid args `title` for command `notify`: command notify missing required key title"},
        ArgsCase{"missing body",
                 {{"title", "t"}},
                 "invalid args `body` for command `notify`: command notify missing required key body"},
        ArgsCase{"title before body", json::object(),
                 "invalid args `title` for command `notify`: command notify missing required key title"},
        ArgsCase{"icon as a text",
                 {{"title", "t"}, {"body", "b"}, {"icon", "AAAA"}},
                 "invalid args `icon` for command `notify`: invalid type: string \"AAAA\", expected a "
                 "sequence of bytes"},
        ArgsCase{"url before icon",
                 {{"title", "t"}, {"body", "b"}, {"url", 5}, {"icon", "AAAA"}},
                 "invalid args `url` for command `notify`: invalid type: integer `5`, expected a string"}));

TEST(Notify, ShowsTitleBodyAndPictureUnderTheApplicationId) {
  Shell shell;
  // The title and body hold markup characters, so the XML must escape them while the spec keeps
  // them raw.
  auto outcome = shell.call(
      "main", "notify", {{"title", "새 메시지 <b>"}, {"body", "a & b"}, {"icon", {0x89, 0x50, 0x4e, 0x47}}});
  EXPECT_TRUE(outcome.value.is_null());
  const MemToast toast = only_toast(shell);
  const auto path = picture_path(shell);
  EXPECT_EQ(toast.spec.app_id, kAppId);
  EXPECT_EQ(toast.spec.app_name, "Velmora™");
  EXPECT_EQ(toast.spec.title, "새 메시지 <b>");
  EXPECT_EQ(toast.spec.body, "a & b");
  EXPECT_EQ(toast.spec.image, path);
  EXPECT_EQ(toast.spec.xml, xml("ToastGeneric",
                                "<image id=\"1\" src=\"file:///" + path.string() +
                                    "\" alt=\"\" placement=\"appLogoOverride\" hint-crop=\"circle\"/>",
                                "새 메시지 &lt;b&gt;", "a &amp; b"));
  EXPECT_EQ(read_file(path), (Bytes{0x89, 0x50, 0x4e, 0x47}));
  EXPECT_TRUE(shell.backend.notifications().empty());
}

// ---- Template and picture placement by system version

struct VersionCase {
  uint32_t os_major;
  bool picture;
  const char* template_name;
  bool logo_override;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << "version " << c.os_major << (c.picture ? " with" : " without") << " picture";
}

class ToastTemplate : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ToastTemplate, FollowsTheSystemVersion) {
  const VersionCase& c = GetParam();
  Shell shell;
  shell.backend.set_os_major_version(c.os_major);
  std::optional<Bytes> icon;
  if (c.picture) icon = Bytes{1, 2, 3};
  notify(*shell.app, "main", "T", "B", std::nullopt, icon);
  const MemToast toast = only_toast(shell);
  std::string image;
  if (c.picture) {
    image = "<image id=\"1\" src=\"file:///" + picture_path(shell).string() + "\" alt=\"\"" +
            (c.logo_override ? " placement=\"appLogoOverride\" hint-crop=\"circle\"" : "") + "/>";
  }
  EXPECT_EQ(toast.spec.xml, xml(c.template_name, image, "T", "B"));
}

// Versions 7 and 10 use ToastGeneric, with the logo placement only when there is a picture.
// Version 6 uses the older templates, picking by whether a picture is present, and never sets the
// placement.
INSTANTIATE_TEST_SUITE_P(Cases, ToastTemplate,
                         ::testing::Values(VersionCase{10, true, "ToastGeneric", true},
                                           VersionCase{10, false, "ToastGeneric", false},
                                           VersionCase{7, true, "ToastGeneric", true},
                                           VersionCase{6, true, "ToastImageAndText04", false},
                                           VersionCase{6, false, "ToastText04", false}));

// ---- The picture

struct IconCase {
  std::size_t size;
  bool written;
};

void PrintTo(const IconCase& c, std::ostream* os) {
  *os << c.size << " bytes";
}

class IconSize : public ::testing::TestWithParam<IconCase> {};

TEST_P(IconSize, DecidesWhetherThePictureIsWritten) {
  const IconCase& c = GetParam();
  Shell shell;
  Bytes icon(c.size);
  // Fills the bytes with a pattern, so the file check would catch a picture that was written
  // truncated or shifted.
  for (std::size_t i = 0; i < icon.size(); ++i) icon[i] = static_cast<uint8_t>(i * 7);
  notify(*shell.app, "main", "T", "B", std::nullopt, icon);
  const MemToast toast = only_toast(shell);
  const auto path = picture_path(shell);
  EXPECT_EQ(std::filesystem::exists(path), c.written);
  EXPECT_EQ(toast.spec.image.has_value(), c.written);
  EXPECT_EQ(toast.spec.xml.find("<image") != std::string::npos, c.written);
  if (c.written) {
    EXPECT_EQ(read_file(path), icon);
  }
}

// The picture is written only for sizes 1 to 0xFFFFF bytes. At 0 bytes or at 0x100000 the toast
// goes out without one.
INSTANTIATE_TEST_SUITE_P(Cases, IconSize,
                         ::testing::Values(IconCase{0, false}, IconCase{1, true}, IconCase{0xFFFFF, true},
                                           IconCase{0x100000, false}));

TEST(NotifyPicture, TheFileHoldsTheLastPictureWhole) {
  Shell shell;
  notify(*shell.app, "main", "1", "", std::nullopt, Bytes(4096, 0xAA));
  // A notification without a picture leaves the earlier file in place.
  notify(*shell.app, "main", "2", "", std::nullopt, std::nullopt);
  EXPECT_EQ(read_file(picture_path(shell)), Bytes(4096, 0xAA));
  notify(*shell.app, "main", "3", "", std::nullopt, Bytes{1, 2});
  // The shorter picture replaces the file entirely, so nothing of the earlier 4096 bytes remains.
  EXPECT_EQ(read_file(picture_path(shell)), (Bytes{1, 2}));
  auto toasts = shell.backend.toasts();
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_FALSE(toasts[1].spec.image.has_value());
  EXPECT_TRUE(toasts[2].spec.image.has_value());
}

// Each value breaks the picture's storage in a different way: no local app data folder, that
// folder being a file, the picture's path being a folder, or the picture's path being a named
// pipe.
enum class Break { NoFolder, FolderIsAFile, PictureIsAFolder, PictureIsAFifo };

class PictureStore : public ::testing::TestWithParam<Break> {};

TEST_P(PictureStore, FailureShowsTheToastWithoutPicture) {
  Shell shell;
  switch (GetParam()) {
    case Break::NoFolder:
      shell.backend.set_known_folder(KnownFolder::LocalAppData, std::nullopt);
      break;
    case Break::FolderIsAFile: {
      const auto file = shell.backend.root() / "local-file";
      std::ofstream(file) << "x";
      shell.backend.set_known_folder(KnownFolder::LocalAppData, file);
      break;
    }
    case Break::PictureIsAFolder:
      std::filesystem::create_directories(picture_path(shell) / "inside");
      break;
    case Break::PictureIsAFifo:
      // Opened for writing, it would hold the main thread until a reader came.
      std::filesystem::create_directories(picture_path(shell).parent_path());
      ASSERT_EQ(::mkfifo(picture_path(shell).c_str(), 0600), 0);
      break;
  }
  notify(*shell.app, "main", "T", "B", std::nullopt, Bytes{1, 2, 3});
  const MemToast toast = only_toast(shell);
  EXPECT_FALSE(toast.spec.image.has_value());
  // A failed save only drops the image element. The toast still uses the template for the current
  // version.
  EXPECT_EQ(toast.spec.xml, xml("ToastGeneric", "", "T", "B"));
  // Failing to save the picture is not a failure of the toast, so there is no fallback to the
  // plain notification.
  EXPECT_TRUE(shell.backend.notifications().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureStore,
                         ::testing::Values(Break::NoFolder, Break::FolderIsAFile, Break::PictureIsAFolder,
                                           Break::PictureIsAFifo));

TEST(NotifyPicture, ALinkInThePicturesPlaceIsReplacedAndItsTargetLeftAlone) {
  Shell shell;
  const auto target = shell.backend.root() / "someone-elses-file";
  std::ofstream(target) << "keep me";
  std::filesystem::create_directories(picture_path(shell).parent_path());
  // A symlink already sits where the picture goes, pointing at a file outside the picture folder.
  std::filesystem::create_symlink(target, picture_path(shell));
  notify(*shell.app, "main", "T", "B", std::nullopt, Bytes{1, 2, 3});
  EXPECT_TRUE(only_toast(shell).spec.image.has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(picture_path(shell)));
  EXPECT_EQ(read_file(picture_path(shell)), (Bytes{1, 2, 3}));
  // The write replaced the link itself and left its target untouched.
  EXPECT_EQ(read_file(target), (Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

// ---- Origin guard and the fallback

TEST(Notify, PageOfAnotherOriginGetsNullAndNothingHappens) {
  Shell shell;
  shell.backend.set_page_url("main", kLocalPage);
  auto mark = shell.mark();
  auto outcome = shell.call("main", "notify",
                            {{"title", "t"}, {"body", "b"}, {"url", "/x"}, {"icon", {1, 2, 3}}}, kLocalPage);
  EXPECT_FALSE(outcome.rejected) << outcome.reason;
  EXPECT_TRUE(outcome.value.is_null());
  // The origin guard stops everything before any effect, including the picture file, yet still
  // answers null rather than rejecting.
  EXPECT_EQ(effects(shell.log_since(mark)), std::vector<std::string>{});
  EXPECT_TRUE(shell.backend.toasts().empty());
  EXPECT_TRUE(shell.backend.notifications().empty());
  EXPECT_FALSE(std::filesystem::exists(picture_path(shell)));
}

TEST(Notify, WithoutToastsThePlainNotificationCarriesTitleAndBody) {
  Shell shell;
  shell.backend.set_toasts_available(false);
  auto outcome =
      shell.call("main", "notify", {{"title", "제목 <i>"}, {"body", "본문 &"}, {"url", "/x"}, {"icon", {1}}});
  EXPECT_TRUE(outcome.value.is_null());
  EXPECT_TRUE(shell.backend.toasts().empty());
  using Shown = std::vector<std::pair<std::string, std::string>>;
  // The plain notification carries the title and body as given, unescaped. The url and icon play
  // no part in it.
  EXPECT_EQ(shell.backend.notifications(), (Shown{{"제목 <i>", "본문 &"}}));
}

TEST(Notify, AFailingFallbackStillAnswersNull) {
  Shell shell;
  // Both the toast and the plain fallback fail. The command still answers null, and the log shows
  // the fallback was tried after the toast failed.
  shell.backend.fail("toast_show");
  shell.backend.fail("notification_show");
  auto outcome = shell.call("main", "notify", {{"title", "t"}, {"body", "b"}});
  EXPECT_FALSE(outcome.rejected) << outcome.reason;
  EXPECT_TRUE(outcome.value.is_null());
  EXPECT_TRUE(shell.backend.logged("notification_show t"));
}

// ---- The click

struct UrlCase {
  std::string url;
  bool kept;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << json(c.url.substr(0, 40)).dump() << " (" << c.url.size() << ")";
}

class ClickUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ClickUrl, LeadsThePageThereOnlyForInAppPaths) {
  const UrlCase& c = GetParam();
  Shell shell;
  shell.call("main", "notify", {{"title", "t"}, {"body", "b"}, {"url", c.url}});
  click(shell, only_toast(shell));
  const auto evals = shell.backend.window("main")->evals;
  if (c.kept) {
    const std::string literal = json(c.url).dump();
    // A kept path is passed as a JSON string to window.__velmoNav when the page defines it, and to
    // location.assign otherwise.
    EXPECT_EQ(evals, std::vector<std::string>{"window.__velmoNav ? window.__velmoNav(" + literal +
                                              ") : location.assign(" + literal + ")"});
  } else {
    EXPECT_EQ(evals, std::vector<std::string>{});
  }
}

// Only paths that start with a single "/" are kept, up to 1000 characters in all ("/" plus 999).
// Doubled slashes, backslashes, tabs, newlines, carriage returns, relative paths and absolute URLs
// are dropped.
INSTANTIATE_TEST_SUITE_P(Cases, ClickUrl,
                         ::testing::Values(UrlCase{"/", true}, UrlCase{"/s/team/chat/42?x=1#m", true},
                                           UrlCase{"/" + std::string(999, 'a'), true},
                                           UrlCase{"/" + std::string(1000, 'a'), false}, UrlCase{"", false},
                                           UrlCase{"//evil.example/x", false}, UrlCase{"/a\\b", false},
                                           UrlCase{"/\\evil.example", false}, UrlCase{"s/team", false},
                                           UrlCase{"https://app.velmora.example/x", false},
                                           UrlCase{"javascript:alert(1)", false},
                                           UrlCase{"/\t/evil.example/x", false},
                                           UrlCase{"/\n/evil.example/x", false},
                                           UrlCase{"/\r/evil.example/x", false}, UrlCase{"/s/team\n", false},
                                           UrlCase{"/s/\tteam", false}));

TEST(NotifyClick, QuotesAndScriptInTheUrlStayInsideTheStringArgument) {
  Shell shell;
  shell.call("main", "notify",
             {{"title", "t"}, {"body", "b"}, {"url", "/x\"),alert(1)//</script>\\u2028\n"}});
  // The backslash rule drops that one; the same text without it is kept and quoted.
  EXPECT_TRUE(shell.backend.window("main")->evals.empty());
  shell.call("main", "notify", {{"title", "t"}, {"body", "b"}, {"url", "/x\"),alert(1)//</script>\x01"}});
  auto toasts = shell.backend.toasts();
  ASSERT_EQ(toasts.size(), 2u);
  click(shell, toasts[1]);
  EXPECT_EQ(shell.backend.window("main")->evals,
            std::vector<std::string>{
                R"(window.__velmoNav ? window.__velmoNav("/x\"),alert(1)//</script>\u0001") : )"
                R"(location.assign("/x\"),alert(1)//</script>\u0001"))"});
}

TEST(NotifyClick, BringsTheMainWindowForwardThenNavigates) {
  Shell shell;
  shell.call("main", "notify", {{"title", "t"}, {"body", "b"}, {"url", "/inbox"}});
  ASSERT_TRUE(shell.backend.window_minimise("main").ok());
  ASSERT_TRUE(shell.backend.window_hide("main").ok());
  auto mark = shell.mark();
  click(shell, only_toast(shell));
  auto main = shell.backend.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimised);
  EXPECT_TRUE(main->focused);
  auto fx = effects(shell.log_since(mark));
  // Order matters: the window is unminimised, shown and focused before the page is told to
  // navigate.
  ASSERT_EQ(fx.size(), 4u) << ::testing::PrintToString(fx);
  EXPECT_EQ(fx[0].rfind("window_unminimise main", 0), 0u);
  EXPECT_EQ(fx[1].rfind("window_show main", 0), 0u);
  EXPECT_EQ(fx[2].rfind("window_focus main", 0), 0u);
  EXPECT_EQ(fx[3].rfind("webview_eval main", 0), 0u);
}

TEST(NotifyClick, FromAChatWindowTheMainWindowNavigates) {
  Shell shell;
  shell.backend.set_now_unix_ms(1'765'000'000'000);
  shell.call("main", "open_link", {{"url", "https://app.velmora.example/s/r/chat/1?solo=1"}});
  ASSERT_TRUE(shell.backend.window("solo-1765000000000").has_value());
  // A chat window may send notifications too, but a click always acts on the main window.
  auto outcome = shell.call("solo-1765000000000", "notify", {{"title", "t"}, {"body", "b"}, {"url", "/s/r"}});
  EXPECT_FALSE(outcome.rejected) << outcome.reason;
  click(shell, only_toast(shell));
  EXPECT_EQ(shell.backend.window("main")->evals.size(), 1u);
  EXPECT_TRUE(shell.backend.window("solo-1765000000000")->evals.empty());
}

TEST(NotifyClick, WithoutMainWindowNothingHappens) {
  Shell shell;
  shell.call("main", "notify", {{"title", "t"}, {"body", "b"}, {"url", "/inbox"}});
  const MemToast toast = only_toast(shell);
  ASSERT_TRUE(shell.backend.window_destroy("main").ok());
  // The pump lets the destruction of the window finish before the click is made.
  shell.backend.pump();
  auto mark = shell.mark();
  click(shell, toast);
  EXPECT_EQ(effects(shell.log_since(mark)), std::vector<std::string>{});
}

TEST(NotifyClick, EveryClickOfTheSameToastWorksAndOutlivesTheSender) {
  Shell shell;
  shell.backend.set_now_unix_ms(1'765'000'000'000);
  shell.call("main", "open_link", {{"url", "https://app.velmora.example/s/r/chat/1?solo=1"}});
  shell.call("solo-1765000000000", "notify", {{"title", "t"}, {"body", "b"}, {"url", "/s/r"}});
  // The sending window is gone before the click. The toast's callback must not depend on it, and
  // it must stay usable after its first run.
  ASSERT_TRUE(shell.backend.window_destroy("solo-1765000000000").ok());
  const MemToast toast = only_toast(shell);
  click(shell, toast);
  click(shell, toast);
  EXPECT_EQ(shell.backend.window("main")->evals.size(), 2u);
}

}  // namespace
}  // namespace velmora
