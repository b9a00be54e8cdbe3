/*
 * Tests the download service from both ends: the web view asking where to save a file and later
 * saying the download ended, and the page's dl_has, dl_open, dl_show and dl_show_last commands.
 * DownloadShell wraps the shared test Shell and drives these steps through backend.download with
 * DownloadRequested and DownloadFinished values. It then reads back what they leave behind: the
 * destination chosen, the downloads.json record kept in the store folder, the prefs.json that
 * steers the choice, and the scripts run in each window that carry the downloaded event. Commands
 * are called as the main page would call them, and their answers are checked against what the fake
 * backend logged as opened or revealed.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <map>
#include <sstream>

#include "services/downloads/downloads.hpp"
#include "store/files.hpp"

namespace velmora {
namespace {

using testing::kHome;
using testing::kLocalPage;
using testing::read_file;
using testing::Shell;
using testing::store_dir;
using testing::write_file;

// A lower-case UUID, the only id form the service accepts.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOrigin = "https://app.velmora.example";
// Every downloaded event is run as this prefix, a JSON detail object and kEventEnd, so events()
// can cut the detail out and parse it.
const std::string kEventStart = "window.dispatchEvent(new CustomEvent('velmo-desktop-downloaded',{detail:";
const std::string kEventEnd = "}))";

// Builds the service's file address for `id`. The tail lets tests add a trailing slash, a query or
// an extra segment.
std::string file_url(const std::string& id, const std::string& tail = "/download") {
  return std::string(kOrigin) + "/api/spaces/s1/files/" + id + tail;
}

// An id that sorts as the number n does.
std::string numbered_id(int n) {
  std::ostringstream out;
  // Zero-padding to the last group's 12 digits makes byte order follow numeric order, e.g. 3 gives
  // ...-000000000003, which sorts before ...-000000001000.
  out << "00000000-0000-0000-0000-" << std::setw(12) << std::setfill('0') << n;
  return out.str();
}

struct DownloadShell : Shell {
  std::filesystem::path downloads() { return backend.root() / "Downloads"; }
  std::filesystem::path record_file() { return store_dir(*this) / "downloads.json"; }
  std::filesystem::path prefs_file() { return store_dir(*this) / "prefs.json"; }
  // A missing record file parses as null, so callers can tell "never written" apart from an empty
  // object.
  json record() { return json::parse(read_file(record_file()).value_or("null")); }
  // The record's ids in the order the file holds them.
  std::vector<std::string> record_keys() {
    // ordered_json keeps members in file order. Plain json would sort them and hide the order the
    // record is trimmed by.
    const auto record = ordered_json::parse(read_file(record_file()).value_or("{}"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    return keys;
  }

  std::filesystem::path requested(const std::filesystem::path& proposed, const std::string& label = "main") {
    // The backend answers a request with a DownloadRequested whose destination is the path the
    // service picked.
    auto step = backend.download(label, DownloadRequested{file_url(kId), proposed});
    return std::get<DownloadRequested>(step).destination;
  }
  // The destination of a download that ends at once (failed, so that it leaves no file and no record).
  std::filesystem::path ended(const std::filesystem::path& proposed) {
    const auto destination = requested(proposed);
    // A failed finish with the same destination hands the name back, so later calls in a test are
    // not pushed to a numbered name.
    finished(file_url(kId), destination, /*success=*/false);
    return destination;
  }
  void finished(const std::string& url, std::optional<std::filesystem::path> path, bool success = true,
                const std::string& label = "main") {
    (void)backend.download(label, DownloadFinished{url, std::move(path), success});
  }
  // The detail of each downloaded event the page of `label` got.
  std::vector<json> events(const std::string& label = "main") {
    std::vector<json> out;
    const auto window = backend.window(label);
    if (!window) return out;
    for (const auto& script : window->evals) {
      // rfind from position 0 is a starts-with test, so scripts that are not downloaded events are
      // skipped.
      if (script.rfind(kEventStart, 0) != 0) continue;
      // The tail is checked before slicing, so a script with a different ending fails here rather
      // than as a parse error.
      EXPECT_EQ(script.substr(script.size() - kEventEnd.size()), kEventEnd);
      out.push_back(json::parse(
          script.substr(kEventStart.size(), script.size() - kEventStart.size() - kEventEnd.size())));
    }
    return out;
  }
  // A file saved and recorded under `id`.
  std::filesystem::path saved(const std::string& id, const std::string& name) {
    const auto path = downloads() / name;
    // The file is written before the finish is reported, because dl_has and the naming of later
    // downloads look at what exists on disk.
    write_file(path, "content");
    finished(file_url(id), path);
    return path;
  }
  json answer(const std::string& name, const std::string& id) {
    auto outcome = call("main", name, {{"id", id}});
    // A rejection fails the test but still returns the value, so the following expectations also
    // report.
    EXPECT_FALSE(outcome.rejected) << name << ": " << outcome.reason;
    return outcome.value;
  }
};

// ---- Requested downloads

TEST(DownloadRequested, GoesToTheDownloadFolderUnderACleanFreeName) {
  DownloadShell shell;
  // Characters a file name may not hold become "_", and only the last path component of the
  // proposal is used.
  EXPECT_EQ(shell.ended("/proposed/folder/a:b?.txt"), shell.downloads() / "a_b_.txt");
  write_file(shell.downloads() / "report.pdf", "x");
  write_file(shell.downloads() / "report (1).pdf", "x");
  // Both report.pdf and report (1).pdf exist, so the first free number is 2.
  EXPECT_EQ(shell.ended("/proposed/folder/report.pdf"), shell.downloads() / "report (2).pdf");
  // A blank or empty final component falls back to the default name.
  EXPECT_EQ(shell.ended("/proposed/folder/   "), shell.downloads() / "파일");
  EXPECT_EQ(shell.ended("/"), shell.downloads() / "파일");

  const auto chosen = shell.backend.root() / "chosen";
  std::filesystem::create_directories(chosen);
  // With a chosen dir in prefs and no dialog answer queued, the download lands in that folder. The
  // ask value here is a string, not true.
  write_file(shell.prefs_file(), json{{"dir", chosen.string()}, {"ask", "true"}}.dump());
  EXPECT_EQ(shell.ended("/proposed/folder/report.pdf"), chosen / "report.pdf");
}

TEST(DownloadRequested, DownloadsInProgressKeepTheirNamesUntilTheyEnd) {
  DownloadShell shell;
  // Neither has created its file yet: the second must not get the first one's destination.
  const auto first = shell.requested("/proposed/a.txt");
  // The first request has written no file yet. The second must still avoid its name, so the
  // service has to remember destinations in flight.
  const auto second = shell.requested("/proposed/a.txt");
  EXPECT_EQ(first, shell.downloads() / "a.txt");
  EXPECT_EQ(second, shell.downloads() / "a (1).txt");
  // In-progress paths are listed in request order.
  EXPECT_EQ(shell.backend.downloads_in_progress(), (std::vector<std::filesystem::path>{first, second}));

  // A failed download leaves nothing behind and gives its name back.
  shell.finished(file_url(kId), first, /*success=*/false);
  const auto third = shell.requested("/proposed/a.txt");
  // The failed first download freed "a.txt", so the third request takes it again.
  EXPECT_EQ(third, first);

  // A finished one gives its name back to the file it saved there.
  write_file(second, "content");
  shell.finished(file_url(kId), second);
  // "a.txt" is held by the third request in flight and "a (1).txt" by the saved file, so the next
  // free name is "a (2).txt".
  EXPECT_EQ(shell.requested("/proposed/a.txt"), shell.downloads() / "a (2).txt");
  EXPECT_EQ(shell.backend.downloads_in_progress(),
            (std::vector<std::filesystem::path>{third, shell.downloads() / "a (2).txt"}));
}

TEST(DownloadRequested, ANameIsShortenedToLeaveRoomForTheWebViewsWorkingName) {
  DownloadShell shell;
  const std::string syllable = "\xED\x95\x9C";  // "한"
  std::string korean;
  for (int i = 0; i < 90; ++i) korean += syllable;
  const auto long_korean = shell.requested("/proposed/" + korean + ".pdf");
  // 90 three-byte syllables make 270 bytes. The stem is cut to 80 whole syllables (240 bytes), so
  // with ".pdf" the name is 244 bytes.
  EXPECT_EQ(long_korean, shell.downloads() / (korean.substr(0, 80 * 3) + ".pdf"));

  const std::string exact = std::string(240, 'a') + ".txt";  // 244 bytes: kept whole
  const auto whole = shell.requested("/proposed/" + exact);
  EXPECT_EQ(whole, shell.downloads() / exact);
  write_file(whole, "content");
  shell.finished(file_url(kId), whole);
  // Adding " (1)" would make 248 bytes, so the stem drops four bytes to 236 and the name stays at
  // 244.
  EXPECT_EQ(shell.requested("/proposed/" + exact), shell.downloads() / (std::string(236, 'a') + " (1).txt"));
}

TEST(DownloadRequested, AsksTheUserEachTimeAndUsesThePlaceAsChosen) {
  DownloadShell shell;
  write_file(shell.prefs_file(), R"({"ask":true})");
  // Collects only the save dialogs the backend logged, in the order they were shown.
  auto save_dialogs = [&] {
    std::vector<std::string> out;
    for (const auto& entry : shell.backend.log()) {
      if (entry.rfind("save_dialog ", 0) == 0) out.push_back(entry);
    }
    return out;
  };
  // Accepted: the dialog proposed the web view's own place, uncleaned; the chosen place stands as it is, an
  // existing file's name included (the dialog asked before it let it be chosen).
  const auto chosen = shell.backend.root() / "elsewhere" / "mine.txt";
  write_file(chosen, "old");
  shell.backend.queue_save_answer(chosen);
  // The chosen path is returned unchanged and is not renumbered, even though a file already exists
  // there.
  EXPECT_EQ(shell.requested("/proposed/folder/a:b?.txt"), chosen);
  EXPECT_EQ(save_dialogs(), std::vector<std::string>{"save_dialog /proposed/folder/a:b?.txt"});
  EXPECT_EQ(shell.backend.downloads_in_progress(), std::vector<std::filesystem::path>{chosen});
  shell.finished(file_url(kId), chosen);
  // The record maps the file id to the full saved path, while the event carries only the file
  // name.
  EXPECT_EQ(shell.record(), (json{{kId, chosen.string()}}));
  EXPECT_EQ(shell.events(), std::vector<json>{(json{{"fileId", kId}, {"name", "mine.txt"}})});

  // Cancelled: the download ends as a failure, with no file, no record and no event.
  std::filesystem::remove(shell.record_file());
  // Queuing nullopt stands for the user cancelling the dialog.
  shell.backend.queue_save_answer(std::nullopt);
  (void)shell.requested("/proposed/folder/b.txt");
  EXPECT_EQ(save_dialogs().size(), 2u);
  EXPECT_TRUE(shell.backend.downloads_in_progress().empty());
  EXPECT_FALSE(std::filesystem::exists(shell.record_file()));
  // The count is still one: the cancelled download added no event to the earlier one.
  EXPECT_EQ(shell.events().size(), 1u);
}

// ---- Finished downloads: the file id, the record and the event

TEST(DownloadFileId, OnlyTheServicesFileAddressHasOne) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string shifted = "0f8fad5bd-9cb-469f-a165-70867728950e";
  const std::string origin(kOrigin);
  // Accepted: a trailing slash, a query or fragment, an explicit :443, a doubled slash after the
  // origin, and a space segment in percent-encoded or raw form. Rejected: upper-case ids,
  // misplaced dashes, an extra segment, an empty space segment, a wrong path word, a path prefix,
  // another host, http, another port, and text that is not a URL.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {file_url(kId), kId},
      {file_url(kId, "/download/"), kId},
      {file_url(kId, "/download?x=1#top"), kId},
      {origin + ":443//api/spaces/s1/files/" + kId + "/download", kId},
      {origin + "/api/spaces/%ED%8C%8C/files/" + kId + "/download", kId},
      {origin + "/api/spaces/파/files/" + kId + "/download", kId},
      {file_url(upper), std::nullopt},
      {file_url(shifted), std::nullopt},
      {file_url(kId, "/download/more"), std::nullopt},
      {origin + "/api/spaces/s1//files/" + kId + "/download", std::nullopt},
      {origin + "/api/spaces/s1/file/" + kId + "/download", std::nullopt},
      {origin + "/x/api/spaces/s1/files/" + kId + "/download", std::nullopt},
      {"https://other.example/api/spaces/s1/files/" + std::string(kId) + "/download", std::nullopt},
      {"http://app.velmora.example/api/spaces/s1/files/" + std::string(kId) + "/download", std::nullopt},
      {"https://app.velmora.example:8443/api/spaces/s1/files/" + std::string(kId) + "/download",
       std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, id] : cases) EXPECT_EQ(download_file_id(url), id) << url;
}

TEST(IsFileId, IsTheLowerCaseTextFormOfAUuid) {
  EXPECT_TRUE(is_file_id(kId));
  EXPECT_TRUE(is_file_id("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(is_file_id("ffffffff-ffff-ffff-ffff-ffffffffffff"));  // no version or variant test
  // Covers upper case, one character short, one too many, a bad separator, a non-hex digit, a
  // brace and the empty string.
  for (const char* bad :
       {"0F8FAD5B-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b-d9cb-469f-a165-70867728950e0", "0f8fad5bxd9cb-469f-a165-70867728950e",
        "0f8fad5b-d9cb-469f-a165-7086772895g0", "{f8fad5b-d9cb-469f-a165-70867728950e", ""}) {
    EXPECT_FALSE(is_file_id(bad)) << bad;
  }
}

TEST(DownloadFinished, RecordsTheServicesFileAndTellsThePage) {
  DownloadShell shell;
  // A member that is not a file id, written by hand, must survive the update.
  write_file(shell.record_file(), R"({"note":"mine"})");
  const auto path = shell.downloads() / "report.pdf";
  shell.finished(file_url(kId), path);
  // A member added by hand keeps its place; the new one goes last.
  EXPECT_EQ(read_file(shell.record_file()),
            "{\"note\":\"mine\",\"" + std::string(kId) + "\":\"" + path.string() + "\"}");
  EXPECT_EQ(shell.events(), std::vector<json>{(json{{"fileId", kId}, {"name", "report.pdf"}})});

  // Another origin: told, not recorded.
  shell.finished("https://other.example/api/spaces/s1/files/" + numbered_id(1) + "/download",
                 shell.downloads() / "x.txt");
  EXPECT_EQ(shell.record().size(), 2u);
  EXPECT_EQ(shell.events().back(), (json{{"fileId", nullptr}, {"name", "x.txt"}}));

  // No saved path: told with an empty name, not recorded.
  shell.finished(file_url(numbered_id(2)), std::nullopt);
  EXPECT_EQ(shell.record().size(), 2u);
  EXPECT_EQ(shell.events().back(), (json{{"fileId", numbered_id(2)}, {"name", ""}}));
}

TEST(DownloadFinished, AFailedDownloadLeavesNoTrace) {
  DownloadShell shell;
  shell.finished(file_url(kId), shell.downloads() / "report.pdf", /*success=*/false);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(std::filesystem::exists(shell.record_file()));
}

TEST(DownloadFinished, TheEventGoesToTheWebViewOfTheDownload) {
  DownloadShell shell;
  // Fixing the clock fixes the chat window's label, which is "solo-" followed by this time in
  // milliseconds.
  shell.backend.set_now_unix_ms(1'765'000'000'123);
  ASSERT_FALSE(
      shell.call("main", "open_link", {{"url", std::string(kOrigin) + "/s/1/chat/2?solo=1"}}).rejected);
  ASSERT_TRUE(shell.backend.window("solo-1765000000123").has_value());
  // The label passed to finished is the web view the download came from, and only that window's
  // page gets the event.
  shell.finished(file_url(kId), shell.downloads() / "a.txt", true, "solo-1765000000123");
  EXPECT_TRUE(shell.events("main").empty());
  EXPECT_EQ(shell.events("solo-1765000000123").size(), 1u);
}

TEST(DownloadFinished, IsRecordedWhenItsWindowIsGoneWithoutTellingAnyPage) {
  DownloadShell shell;
  shell.backend.set_now_unix_ms(1'765'000'000'123);
  ASSERT_FALSE(
      shell.call("main", "open_link", {{"url", std::string(kOrigin) + "/s/1/chat/2?solo=1"}}).rejected);
  const std::string chat = "solo-1765000000123";
  const auto path = shell.requested("/proposed/a.txt", chat);
  // The window closes while its download is still running.
  shell.backend.user_close(chat);
  ASSERT_FALSE(shell.backend.window(chat).has_value());

  write_file(path, "content");
  shell.finished(file_url(kId), path, true, chat);
  EXPECT_EQ(shell.record(), json({{kId, path.string()}}));
  EXPECT_EQ(shell.answer("dl_has", kId), true);
  EXPECT_TRUE(shell.events("main").empty());
  // Finishing also clears the in-progress entry, even though no page was left to tell.
  EXPECT_TRUE(shell.backend.downloads_in_progress().empty());
}

TEST(DownloadFinished, TheNameReachesThePageAsAStringLiteral) {
  DownloadShell shell;
  // The name holds quotes, a backslash and a closing sequence. It must reach the page as JSON
  // string content and not end the script early.
  const std::string name = "a'b\"c\\d\xE2\x80\xA8}));alert(1);({.txt";
  shell.finished(file_url(kId), shell.downloads() / name);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0]["name"], name);
  const std::string script = shell.backend.window("main")->evals.back();
  // Only the double quote and the backslash are escaped. The single quote and the other bytes pass
  // through as they are inside the string.
  EXPECT_EQ(script, kEventStart + "{\"fileId\":\"" + kId +
                        "\",\"name\":\"a'b\\\"c\\\\d\xE2\x80\xA8}));alert(1);({.txt\"}" + kEventEnd);
}

TEST(DownloadRecord, KeepsTheNewestUpToItsLimit) {
  DownloadShell shell;
  // A full record as it was written before, keys in byte order, of ids that all sort after the new ones.
  json full = json::object();
  std::vector<std::string> keys;
  for (int n = 1000; n < 1000 + static_cast<int>(DOWNLOAD_RECORD_LIMIT); ++n) {
    full[numbered_id(n)] = "/f" + std::to_string(n);
    keys.push_back(numbered_id(n));
  }
  write_file(shell.record_file(), full.dump());

  // Two new downloads: the oldest two of the file go, and both new ones stay.
  const auto first = shell.saved(numbered_id(1), "first.txt");
  const auto second = shell.saved(numbered_id(2), "second.txt");
  EXPECT_EQ(shell.answer("dl_has", numbered_id(1)), true);
  EXPECT_EQ(shell.answer("dl_has", numbered_id(2)), true);
  // With the record full, each new id pushes out the member at the head of the file order.
  keys.erase(keys.begin(), keys.begin() + 2);
  keys.push_back(numbered_id(1));
  keys.push_back(numbered_id(2));
  EXPECT_EQ(shell.record_keys(), keys);

  // One recorded again takes its new path and becomes the newest; nothing goes.
  const std::string again_id = keys[0];
  // keys[0] is already in the record. Saving it again moves it to the end with its new path, and
  // the size stays at the limit.
  const auto again = shell.saved(again_id, "again.txt");
  keys.erase(keys.begin());
  keys.push_back(again_id);
  EXPECT_EQ(shell.record_keys(), keys);
  // So the next new one pushes out the one after it, not it.
  const auto third = shell.saved(numbered_id(3), "third.txt");
  keys.erase(keys.begin());
  keys.push_back(numbered_id(3));
  EXPECT_EQ(shell.record_keys(), keys);

  // The file stays compact, members in the order they were recorded.
  const std::map<std::string, std::filesystem::path> saved = {
      {numbered_id(1), first}, {numbered_id(2), second}, {again_id, again}, {numbered_id(3), third}};
  ordered_json expected = ordered_json::object();
  for (const auto& key : keys) {
    const auto found = saved.find(key);
    // Members not saved by this test keep the path written in the original full record.
    expected[key] = found != saved.end() ? found->second.string() : full[key].get<std::string>();
  }
  // Compares exact bytes: a compact dump with no spaces or newlines.
  EXPECT_EQ(read_file(shell.record_file()), expected.dump());
}

TEST(DownloadRecord, ADocumentThatIsNotAnObjectStartsAfresh) {
  // Any valid JSON that is not an object is dropped and replaced by a record holding only the new
  // member.
  for (const std::string text : {"[]", "[1, 2]", "null", "5", "\"/home/u/a.txt\"", "true"}) {
    DownloadShell shell;
    write_file(shell.record_file(), text);
    const auto path = shell.saved(kId, "a.txt");
    EXPECT_EQ(read_file(shell.record_file()), json({{kId, path.string()}}).dump()) << text;
    EXPECT_EQ(shell.answer("dl_has", kId), true) << text;
    EXPECT_EQ(shell.events().back(), (json{{"fileId", kId}, {"name", "a.txt"}})) << text;
  }

  DownloadShell shell;
  // Text the parser cannot read is treated like a non-object document and replaced.
  write_file(shell.record_file(), "\xEF\xBB\xBF{\"x\":1}");  // unreadable: replaced by the new member alone
  const auto path = shell.saved(kId, "a.txt");
  EXPECT_EQ(read_file(shell.record_file()), json({{kId, path.string()}}).dump());
}

// ---- The commands

TEST(DlHas, FindsOnlyRecordedFilesThatStillExist) {
  DownloadShell shell;
  const auto path = shell.saved(kId, "a.txt");
  EXPECT_EQ(shell.answer("dl_has", kId), true);
  // Ids are compared exactly, so the upper-case form of a recorded id is not found.
  EXPECT_EQ(shell.answer("dl_has", "0F8FAD5B-D9CB-469F-A165-70867728950E"), false);
  EXPECT_EQ(shell.answer("dl_has", numbered_id(3)), false);
  std::filesystem::remove(path);
  EXPECT_EQ(shell.answer("dl_has", kId), false);
  std::filesystem::create_directories(path);  // a folder there counts
  EXPECT_EQ(shell.answer("dl_has", kId), true);

  // A record value that is not a string counts as not found, even though the id is present.
  write_file(shell.record_file(), json({{kId, 5}}).dump());
  EXPECT_EQ(shell.answer("dl_has", kId), false);
}

TEST(DlOpen, OpensAFileButOnlyShowsARiskyOne) {
  struct Case {
    const char* name;
    bool revealed;
  };
  // Risky extensions are matched without regard to case and only after the last dot. ".sh" has no
  // extension, because its dot starts the name, and "data." has an empty one.
  const std::vector<Case> cases = {
      {"Setup.EXE", true},
      {"photo.png", false},
      {"README", false},
      {"run.Sh", true},
      {"x.tar.sh", true},
      {".sh", false},
      {"data.", false},
      {"tool.command", true},
      {"page.JS", true},
      {"doc.pdf.lnk", true},
      // Windows drops trailing dots and spaces: these are programs.
      {"a.exe ", true},
      {"Setup.exe.", true},
      {"Setup.exe. . ", true},
      {"photo.png..", false},
      {"...", false},
  };
  for (const auto& c : cases) {
    DownloadShell shell;
    const auto path = shell.saved(kId, c.name);
    // dl_open answers null whichever way it goes; the case decides only whether the backend opened
    // the file or revealed it.
    EXPECT_EQ(shell.answer("dl_open", kId), nullptr);
    if (c.revealed) {
      EXPECT_EQ(shell.backend.revealed(), std::vector<std::filesystem::path>{path}) << c.name;
      EXPECT_TRUE(shell.backend.opened().empty()) << c.name;
    } else {
      EXPECT_EQ(shell.backend.opened(), std::vector<std::string>{path.string()}) << c.name;
      EXPECT_TRUE(shell.backend.revealed().empty()) << c.name;
    }
  }
}

TEST(DlShowAndDlShowLast, ShowTheFileOrTheDownloadFolder) {
  DownloadShell shell;
  const auto path = shell.saved(kId, "a.txt");
  EXPECT_EQ(shell.answer("dl_show", kId), nullptr);
  // An unrecorded id makes dl_show do nothing, so the file is revealed once.
  EXPECT_EQ(shell.answer("dl_show", numbered_id(4)), nullptr);
  EXPECT_EQ(shell.backend.revealed(), std::vector<std::filesystem::path>{path});

  EXPECT_EQ(shell.answer("dl_show_last", kId), nullptr);
  EXPECT_EQ(shell.backend.revealed(), (std::vector<std::filesystem::path>{path, path}));
  EXPECT_TRUE(shell.backend.opened().empty());
  // For an unrecorded id, dl_show_last opens the downloads folder instead of revealing a file.
  EXPECT_EQ(shell.answer("dl_show_last", numbered_id(4)), nullptr);
  EXPECT_EQ(shell.backend.opened(), std::vector<std::string>{shell.downloads().string()});

  // The opener's failures do not change the answers.
  shell.backend.fail("reveal_in_folder");
  shell.backend.fail("open_with_default");
  EXPECT_EQ(shell.answer("dl_show", kId), nullptr);
  EXPECT_EQ(shell.answer("dl_open", kId), nullptr);
  EXPECT_EQ(shell.answer("dl_show_last", "nope"), nullptr);
}

TEST(DownloadCommands, OffTheApplicationsOriginDoNothing) {
  DownloadShell shell;
  shell.saved(kId, "Setup.exe");
  // kLocalPage passes the command gate but not the origin guard, so every command answers as if
  // nothing were recorded and nothing is opened.
  shell.backend.set_page_url("main", kLocalPage);  // the gate admits it, the guard does not
  EXPECT_EQ(shell.answer("dl_has", kId), false);
  EXPECT_EQ(shell.answer("dl_show", kId), nullptr);
  EXPECT_EQ(shell.answer("dl_open", kId), nullptr);
  EXPECT_EQ(shell.answer("dl_show_last", kId), nullptr);
  EXPECT_TRUE(shell.backend.revealed().empty());
  EXPECT_TRUE(shell.backend.opened().empty());
}

TEST(DownloadCommands, AMissingIdIsRejected) {
  DownloadShell shell;
  for (const char* name : {"dl_has", "dl_show", "dl_open", "dl_show_last"}) {
    // A number where the id string belongs is rejected by argument parsing, and the reason names
    // the key and the command.
    auto outcome = shell.call("main", name, {{"id", 5}});
    EXPECT_TRUE(outcome.rejected) << name;
    EXPECT_NE(outcome.reason.find("invalid args `id` for command `" + std::string(name) + "`"),
              std::string::npos)
        << outcome.reason;
  }
}

}  // namespace
}  // namespace velmora
