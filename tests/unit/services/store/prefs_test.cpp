/*
 * The download preference commands are driven through the shell's "main" page, and prefs.json in
 * the store folder is inspected directly. download_dir takes the stored "dir" only while it names
 * an existing directory, or a link to one. Otherwise it takes the Downloads known folder, and
 * without that the backend's tmp folder. dl_prefs reads the preferences, dl_ask and dl_reset each
 * rewrite a single member, and dl_choose stores what the backend folder picker answers. Off the
 * application origin, all four answer null.
 */
#include <gtest/gtest.h>

#include "services/store/prefs.hpp"
#include "services/store/text.hpp"
#include "store/files.hpp"

namespace velmora {
namespace {

using testing::read_file;
using testing::Shell;
using testing::store_dir;
using testing::write_file;

// A file that begins with the UTF-8 byte order mark does not parse here and is read as an empty
// document.
const std::string kBom = "\xEF\xBB\xBF";

// PrefsShell adds the paths these tests use. answer() calls a command from "main", records a
// failure if the call is rejected, and returns the command's value.
struct PrefsShell : Shell {
  std::filesystem::path prefs() { return store_dir(*this) / "prefs.json"; }
  // The tests expect this folder under the backend root to be the default download folder.
  std::filesystem::path downloads() { return backend.root() / "Downloads"; }
  void set_prefs(const std::string& text) { write_file(prefs(), text); }
  std::optional<std::string> prefs_text() { return read_file(prefs()); }
  json answer(const std::string& name, json args = json::object()) {
    auto outcome = call("main", name, std::move(args));
    EXPECT_FALSE(outcome.rejected) << name << ": " << outcome.reason;
    return outcome.value;
  }
};

TEST(DownloadDir, ChosenFolderWhileItExistsThenDownloadsThenTemp) {
  PrefsShell shell;
  App& app = *shell.app;
  const auto chosen = shell.backend.root() / "chosen";
  EXPECT_EQ(download_dir(app), shell.downloads());

  // A stored dir that does not exist yet falls back to Downloads.
  shell.set_prefs(json{{"dir", chosen.string()}}.dump());
  EXPECT_EQ(download_dir(app), shell.downloads());  // not there yet
  std::filesystem::create_directories(chosen);
  EXPECT_EQ(download_dir(app), chosen);
  std::filesystem::remove(chosen);
  // A regular file under the chosen name falls back as well, and download_dir leaves the stored
  // choice untouched.
  write_file(chosen, "a file");
  EXPECT_EQ(download_dir(app), shell.downloads());
  EXPECT_EQ(shell.prefs_text(), (json{{"dir", chosen.string()}}.dump()));  // the choice stays stored

  // A link to a directory counts, and the link path itself is returned, not its target.
  std::filesystem::create_directories(shell.backend.root() / "link-target");
  std::filesystem::create_directory_symlink(shell.backend.root() / "link-target",
                                            shell.backend.root() / "link");
  shell.set_prefs(json{{"dir", (shell.backend.root() / "link").string()}}.dump());
  EXPECT_EQ(download_dir(app), shell.backend.root() / "link");

  // A dir that is not a string is ignored, and with no Downloads known folder the result is
  // root/tmp.
  shell.set_prefs("{\"dir\":5}");
  shell.backend.set_known_folder(KnownFolder::Downloads, std::nullopt);
  EXPECT_EQ(download_dir(app), shell.backend.root() / "tmp");
}

TEST(DlPrefs, WithoutAFileNothingIsChosen) {
  PrefsShell shell;
  // folder is the last name of the folder in force.
  json answer = shell.answer("dl_prefs");
  EXPECT_EQ(answer.dump(), R"({"ask":false,"custom":false,"folder":"Downloads"})");
  EXPECT_EQ(shell.prefs_text(), std::nullopt);  // reading creates no file
}

// A member counts only with its exact JSON type: ask must be a boolean and dir a string. custom is
// true for any string dir, even one missing on disk. A document that is not an object, or that
// fails the strict parse, reads as empty.
TEST(DlPrefs, ReadsTheMembersOnlyWhenTheyHaveTheirTypes) {
  struct Case {
    std::string prefs;
    bool ask;
    bool custom;
  };
  const std::vector<Case> cases = {
      {R"({"ask":true})", true, false},
      {R"({"ask":"true"})", false, false},
      {R"({"ask":1})", false, false},
      {R"({"dir":"/nowhere/at/all"})", false, true},
      {R"({"dir":null})", false, false},
      {R"([{"ask":true,"dir":"/x"}])", false, false},
      {"null", false, false},
      {kBom + R"({"ask":true,"dir":"/x"})", false, false},
  };
  for (const auto& c : cases) {
    PrefsShell shell;
    shell.set_prefs(c.prefs);
    EXPECT_EQ(shell.answer("dl_prefs"), (json{{"ask", c.ask}, {"custom", c.custom}, {"folder", "Downloads"}}))
        << c.prefs;
  }
}

// custom reports the stored choice, while folder reports the folder in force. folder therefore
// switches to the chosen non-ASCII name only once that directory exists.
TEST(DlPrefs, FolderFollowsTheChosenFolderWhenItReturns) {
  PrefsShell shell;
  const auto chosen = shell.backend.root() / "받은 파일";
  shell.set_prefs(json{{"dir", chosen.string()}}.dump());
  EXPECT_EQ(shell.answer("dl_prefs"), (json{{"ask", false}, {"custom", true}, {"folder", "Downloads"}}));
  std::filesystem::create_directories(chosen);
  EXPECT_EQ(shell.answer("dl_prefs"), (json{{"ask", false}, {"custom", true}, {"folder", "받은 파일"}}));
}

// What a writer leaves in prefs.json, from each starting document.
struct WriteCase {
  std::optional<std::string> before;  // none: no file
  std::string after_ask;              // after dl_ask with true
  std::string after_reset;            // after dl_reset
};

// Each writer loads the document, changes one member and writes the whole text compact with sorted
// keys. dl_ask replaces a document that is not an object with a new object. dl_reset erases dir
// from an object, writes other valid documents back compacted ("[1, 2]" becomes "[1,2]"), and
// writes "{}" when there was no file or the text did not parse.
TEST(DlAskAndDlReset, ChangeOnlyTheirOwnMember) {
  const std::vector<WriteCase> cases = {
      {std::nullopt, R"({"ask":true})", "{}"},
      {R"({ "zeta": {"k": [1, 2]}, "dir": "/x", "ask": false })",
       R"({"ask":true,"dir":"/x","zeta":{"k":[1,2]}})", R"({"ask":false,"zeta":{"k":[1,2]}})"},
      {"[1, 2]", R"({"ask":true})", "[1,2]"},
      {"null", R"({"ask":true})", "null"},
      {"\"text\"", R"({"ask":true})", "\"text\""},
      {kBom + R"({"dir":"/x"})", R"({"ask":true})", "{}"},
      {"{\"dir\":\"/x\"", R"({"ask":true})", "{}"},
  };
  for (const auto& c : cases) {
    const std::string label = c.before.value_or("<no file>");
    {
      PrefsShell shell;
      if (c.before) shell.set_prefs(*c.before);
      EXPECT_EQ(shell.answer("dl_ask", {{"on", true}}), true) << label;
      EXPECT_EQ(shell.prefs_text(), c.after_ask) << label;
    }
    {
      PrefsShell shell;
      if (c.before) shell.set_prefs(*c.before);
      EXPECT_EQ(shell.answer("dl_reset"), "Downloads") << label;
      EXPECT_EQ(shell.prefs_text(), c.after_reset) << label;
    }
  }
}

// dl_ask answers the value it was asked to set even when saving fails. The stored value then stays
// as it was.
TEST(DlAsk, TurnsOffAndAnswersItsValueWhenTheSaveFails) {
  PrefsShell shell;
  shell.set_prefs(R"({"ask":true})");
  EXPECT_EQ(shell.answer("dl_ask", {{"on", false}}), false);
  EXPECT_EQ(shell.prefs_text(), R"({"ask":false})");

  std::filesystem::remove(shell.prefs());
  // A directory at the file's path makes the write fail, and reading it gives an empty document,
  // so ask reads false.
  std::filesystem::create_directories(shell.prefs());  // cannot be written as a file
  EXPECT_EQ(shell.answer("dl_ask", {{"on", true}}), true);
  EXPECT_EQ(shell.answer("dl_prefs")["ask"], false);

  // Without a roaming folder there is no store file, so nothing is saved and dl_prefs shows the
  // defaults.
  shell.backend.set_known_folder(KnownFolder::RoamingAppData, std::nullopt);
  EXPECT_EQ(shell.answer("dl_ask", {{"on", true}}), true);
  EXPECT_EQ(shell.answer("dl_prefs"), (json{{"ask", false}, {"custom", false}, {"folder", "Downloads"}}));
}

// on must be a boolean, so the string "true" rejects the call with a reason that names the
// argument and the command, and nothing is written.
TEST(DlAsk, AMistypedArgumentIsRejectedAndNothingIsWritten) {
  PrefsShell shell;
  auto outcome = shell.call("main", "dl_ask", {{"on", "true"}});
  EXPECT_TRUE(outcome.rejected);
  EXPECT_NE(outcome.reason.find("invalid args `on` for command `dl_ask`"), std::string::npos)
      << outcome.reason;
  EXPECT_EQ(shell.prefs_text(), std::nullopt);
}

// dl_reset removes dir, keeps the other members and answers the name of the folder now in force.
TEST(DlReset, AnswersTheFolderThatIsNowInForce) {
  PrefsShell shell;
  const auto chosen = shell.backend.root() / "chosen";
  std::filesystem::create_directories(chosen);
  shell.set_prefs(json{{"dir", chosen.string()}, {"mine", "kept"}}.dump());
  EXPECT_EQ(shell.answer("dl_prefs")["folder"], "chosen");
  EXPECT_EQ(shell.answer("dl_reset"), "Downloads");
  EXPECT_EQ(shell.prefs_text(), R"({"mine":"kept"})");

  shell.backend.set_known_folder(KnownFolder::Downloads, std::nullopt);
  // With no Downloads folder, the folder in force is tmp.
  EXPECT_EQ(shell.answer("dl_reset"), "tmp");
}

// dl_choose opens the picker in the folder now in force and stores the picked path as dir beside
// the other members. It answers the last name of the picked path.
TEST(DlChoose, StoresThePickedFolderAndAnswersItsName) {
  PrefsShell shell;
  shell.set_prefs(R"({"ask":true,"mine":[1]})");
  const auto picked = shell.backend.root() / "picked";
  // queue_folder_answer sets the result the next picker call returns.
  shell.backend.queue_folder_answer(PickedFolder{false, picked});
  EXPECT_EQ(shell.answer("dl_choose"), "picked");
  EXPECT_TRUE(shell.backend.logged("pick_folder " + shell.downloads().string()));
  EXPECT_EQ(shell.prefs_text(), json({{"ask", true}, {"dir", picked.string()}, {"mine", {1}}}).dump());

  // The picker starts in the folder now in force; a root has an empty name.
  std::filesystem::create_directories(picked);
  // picked now exists, so the picker opens there. "/" has an empty file name, so the answer is "".
  shell.backend.queue_folder_answer(PickedFolder{false, std::filesystem::path("/")});
  EXPECT_EQ(shell.answer("dl_choose"), "");
  EXPECT_TRUE(shell.backend.logged("pick_folder " + picked.string()));
  EXPECT_EQ(shell.prefs_text(), R"({"ask":true,"dir":"/","mine":[1]})");
}

TEST(DlChoose, ReplacesADocumentThatIsNotAnObject) {
  PrefsShell shell;
  shell.set_prefs("null");
  shell.backend.queue_folder_answer(PickedFolder{false, std::filesystem::path("/srv/files")});
  EXPECT_EQ(shell.answer("dl_choose"), "files");
  EXPECT_EQ(shell.prefs_text(), R"({"dir":"/srv/files"})");
}

// Neither picker answer carries a path, so dl_choose answers null. The file keeps its exact
// spacing, which shows it was not written again.
TEST(DlChoose, ACancelledPickerOrAnAddressChangesNothing) {
  for (PickedFolder answer : {PickedFolder{true, std::nullopt}, PickedFolder{false, std::nullopt}}) {
    PrefsShell shell;
    shell.set_prefs(R"({"dir": "/x"})");
    shell.backend.queue_folder_answer(answer);
    EXPECT_EQ(shell.answer("dl_choose"), nullptr);
    EXPECT_EQ(shell.prefs_text(), R"({"dir": "/x"})");
  }
}

// A picked path whose name is not valid UTF-8 is refused: the answer is null, and the file stays
// as it was or stays absent. lossy_text keeps the failure messages readable.
TEST(DlChoose, AFolderNameThatIsNotUtf8IsNotStored) {
  struct Case {
    std::string name;
    json answer;
  };
  const std::vector<Case> cases = {
      {"caf\xE9", nullptr},  // Latin-1
      {"a\xED\xA0\x80"
       "b",
       nullptr},           // an encoded surrogate
      {"x\xC3", nullptr},  // cut inside a character
      {"받은 파일", "받은 파일"},
  };
  for (const auto& c : cases) {
    // Each name is tried with no file and with a stored dir.
    for (std::optional<std::string> before :
         {std::optional<std::string>(), std::optional<std::string>(R"({"dir": "/x"})")}) {
      PrefsShell shell;
      if (before) shell.set_prefs(*before);
      const auto picked = shell.backend.root() / c.name;
      shell.backend.queue_folder_answer(PickedFolder{false, picked});
      EXPECT_EQ(shell.answer("dl_choose"), c.answer) << lossy_text(picked);
      if (c.answer.is_null()) {
        EXPECT_EQ(shell.prefs_text(), before) << lossy_text(picked);
      } else {
        // value_or("{}") keeps json::parse from failing when the file is missing.
        EXPECT_EQ(json::parse(shell.prefs_text().value_or("{}"))["dir"], picked.string());
      }
    }
  }
}

// On a local page each command answers null, writes nothing and never opens the picker.
TEST(PrefsCommands, OffTheApplicationsOriginDoNothing) {
  PrefsShell shell;
  shell.set_prefs(R"({ "ask": true })");
  shell.backend.set_page_url("main", testing::kLocalPage);  // the gate admits it, the guard does not
  shell.backend.queue_folder_answer(PickedFolder{false, shell.backend.root() / "picked"});
  EXPECT_EQ(shell.answer("dl_prefs"), nullptr);
  EXPECT_EQ(shell.answer("dl_ask", {{"on", false}}), nullptr);
  EXPECT_EQ(shell.answer("dl_reset"), nullptr);
  EXPECT_EQ(shell.answer("dl_choose"), nullptr);
  EXPECT_EQ(shell.prefs_text(), R"({ "ask": true })");
  // rfind from position 0 tests for a log entry that starts with pick_folder.
  for (const auto& entry : shell.backend.log()) EXPECT_EQ(entry.rfind("pick_folder", 0), std::string::npos);
}

}  // namespace
}  // namespace velmora
