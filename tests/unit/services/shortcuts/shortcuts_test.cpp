/*
 * Exercises fix_shortcuts, which walks the shortcut folders derived from APPDATA, USERPROFILE and
 * OneDrive on an in-memory backend. Each .lnk whose target is the running program is rewritten to
 * carry the program's app id and, where its icon came from another file, the program's icon. The
 * fixture writes real link bytes with the lnk builder and reads them back through ShellLink, so
 * tests compare either the parsed id and icon or the raw file bytes. Correct links are left
 * unwritten, and broken files or failing folder listings are skipped without ending the walk.
 * is_lnk, same_path and shortcut_folders are also checked on their own.
 */
#include "services/shortcuts/shortcuts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "context/config.hpp"
#include "platform/memory/memory_backend.hpp"
#include "support/shell_link/shell_link.hpp"
#include "support_shell_link/lnk_builder.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Copies each byte into one UTF-16 unit of the same value.
std::u16string wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());  // the test's paths are ASCII
}

class ShortcutsTest : public ::testing::Test {
 protected:
  // Points the three variables at folders under the backend root and creates the four folders the
  // walk is expected to visit. The start menu and taskbar folders derive from APPDATA, and the two
  // desktops from USERPROFILE and OneDrive.
  void SetUp() override {
    // The fixture relies on current_exe_path succeeding. One test later makes it fail to show that
    // nothing is touched.
    exe_ = backend_.current_exe_path()->string();
    appdata_ = backend_.root() / "roaming";
    profile_ = backend_.root() / "profile";
    onedrive_ = backend_.root() / "onedrive";
    backend_.set_env("APPDATA", appdata_.string());
    backend_.set_env("USERPROFILE", profile_.string());
    backend_.set_env("OneDrive", onedrive_.string());
    start_menu_ = appdata_ / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    taskbar_ = appdata_ / "Microsoft" / "Internet Explorer" / "Quick Launch" / "User Pinned" / "TaskBar";
    for (const auto& f : {start_menu_, taskbar_, profile_ / "Desktop", onedrive_ / "Desktop"}) {
      fs::create_directories(f);
    }
  }

  // A link to `target`; its icon and id as given.
  test::LnkSpec link_to(const std::string& target) {
    test::LnkSpec spec;
    spec.target = wide(target);
    spec.working_dir = u"C:\\work";
    // An extra block given as opaque bytes. The first test's byte comparison then shows that the
    // fix carries blocks over unchanged.
    spec.blocks.push_back(test::opaque_block(0xA0000004, 0x0C, 0x03));
    return spec;
  }
  // Replaces the whole property store with one storage holding only the id, as property 5 of the
  // app model format.
  static void with_id(test::LnkSpec& spec, const std::u16string& id) {
    spec.property_store = test::store({test::storage(test::app_model_format_id(), {test::lpwstr(5, id)})});
  }
  static fs::path put(const fs::path& path, const test::LnkSpec& spec) {
    fs::create_directories(path.parent_path());
    test::write_bytes(path.string(), test::build_lnk(spec));
    return path;
  }
  // A parse failure fails the current test through EXPECT_TRUE.
  static shell_link::ShellLink read(const fs::path& path) {
    auto link = shell_link::ShellLink::parse(test::read_bytes(path.string()));
    EXPECT_TRUE(link.ok());
    return std::move(link).value();
  }
  // Returns nullopt both when reading the property fails and when the link has no such property.
  static std::optional<std::u16string> app_id_of(const fs::path& path) {
    auto value = read(path).property(shell_link::app_user_model_id_key());
    if (!value.ok() || !value->has_value()) return std::nullopt;
    return shell_link::property_text(**value);
  }
  // APP_ID widened through the same byte-to-unit copy.
  static std::u16string app_id() { return wide(std::string(APP_ID)); }

  memory::MemoryBackend backend_;
  std::string exe_;
  fs::path appdata_, profile_, onedrive_, start_menu_, taskbar_;
};

// The final byte comparison holds only if everything but the property store is written back as
// built: the working dir, the opaque block and the absent icon location.
TEST_F(ShortcutsTest, ALinkWithoutIdGetsItAndKeepsItsEmptyIcon) {
  auto path = put(start_menu_ / "Velmora.lnk", link_to(exe_));
  fix_shortcuts(backend_);
  EXPECT_EQ(app_id_of(path), app_id());
  EXPECT_EQ(read(path).icon_location().path, u"");
  auto info = test::lnkinfo(path.string());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->find("Icon location"), std::string::npos);
  // Everything but the property store is as it was.
  auto expected = link_to(exe_);
  with_id(expected, app_id());
  EXPECT_EQ(test::read_bytes(path.string()), test::build_lnk(expected));
}

// Only letter case and slash direction are ignored. A .. segment, an extra character or a trailing
// slash makes the target a different path, and the file must then stay byte for byte the same.
TEST_F(ShortcutsTest, TargetsMatchIgnoringCaseAndSlashesOnly) {
  std::string upper = exe_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string backslashed = exe_;
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  fs::path exe(exe_);
  std::string dotdot = (exe.parent_path() / ".." / exe.parent_path().filename() / exe.filename()).string();
  struct Case {
    std::string target;
    bool fixed;
  };
  const Case cases[] = {
      {upper, true}, {backslashed, true}, {dotdot, false}, {exe_ + "x", false}, {exe_ + "/", false}};
  for (const auto& c : cases) {
    // Every case reuses case.lnk, overwriting the previous case's file before the walk runs again.
    auto path = put(start_menu_ / "case.lnk", link_to(c.target));
    auto before = test::read_bytes(path.string());
    fix_shortcuts(backend_);
    if (c.fixed) {
      EXPECT_EQ(app_id_of(path), app_id()) << c.target;
    } else {
      EXPECT_EQ(test::read_bytes(path.string()), before) << c.target;
    }
  }
}

// Both links already carry the id. The one whose icon is another file gets the program's path with
// index 0. The one already pointing at the program keeps index 2 and is not rewritten at all.
TEST_F(ShortcutsTest, AnotherFilesIconBecomesTheProgramsAndTheProgramsIconKeepsItsIndex) {
  auto spec = link_to(exe_);
  spec.icon_location = u"C:\\Windows\\system32\\shell32.dll";
  spec.icon_index = 12;
  with_id(spec, app_id());
  auto other = put(taskbar_ / "other-icon.lnk", spec);
  spec.icon_location = wide(exe_);
  spec.icon_index = 2;
  auto own = put(taskbar_ / "own-icon.lnk", spec);
  auto own_before = test::read_bytes(own.string());

  fix_shortcuts(backend_);
  auto icon = read(other).icon_location();
  EXPECT_EQ(icon.path, wide(exe_));
  EXPECT_EQ(icon.index, 0);
  EXPECT_EQ(app_id_of(other), app_id());
  EXPECT_EQ(test::read_bytes(own.string()), own_before);
}

// Moving the modification time two days back makes any rewrite visible, even one that writes
// identical bytes.
TEST_F(ShortcutsTest, ACorrectLinkIsNotWritten) {
  auto spec = link_to(exe_);
  with_id(spec, app_id());
  auto path = put(profile_ / "Desktop" / "Velmora.lnk", spec);
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(path, old_time);
  fix_shortcuts(backend_);
  EXPECT_EQ(fs::last_write_time(path), old_time);
}

// Ids are compared case-sensitively: a link whose id differs from APP_ID only in its upper-cased
// first character must be stamped again with the exact id.
TEST_F(ShortcutsTest, AnIdDifferingOnlyInCaseIsStampedAgain) {
  std::string upper(APP_ID);
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  auto spec = link_to(exe_);
  with_id(spec, wide(upper));
  auto path = put(onedrive_ / "Desktop" / "Velmora.lnk", spec);
  fix_shortcuts(backend_);
  EXPECT_EQ(app_id_of(path), app_id());
}

// Links are visited directly in a folder or one level below it, and the .lnk suffix matches in any
// case. A file named just .lnk has no stem and is skipped, while ..lnk counts.
TEST_F(ShortcutsTest, OnlyDirectSubfoldersAndLnkExtensionsAreVisited) {
  struct Case {
    fs::path path;
    bool fixed;
  };
  const Case cases[] = {
      {start_menu_ / "Velmora" / "Velmora.lnk", true},
      {start_menu_ / "Velmora" / "Deeper" / "Velmora.lnk", false},
      {start_menu_ / "Shortcut.LNK", true},
      {start_menu_ / "..lnk", true},
      {start_menu_ / "Sub" / ".lnk", false},
      {start_menu_ / ".lnk", false},
      {start_menu_ / "Velmora.lnk2", false},
      {start_menu_ / "Velmora.url", false},
  };
  for (const auto& c : cases) put(c.path, link_to(exe_));
  fix_shortcuts(backend_);
  for (const auto& c : cases) EXPECT_EQ(app_id_of(c.path).has_value(), c.fixed) << c.path;
}

// A symlinked subfolder is followed, and the link is fixed at its real location.
TEST_F(ShortcutsTest, ASubfolderReachedThroughALinkIsVisited) {
  auto real = backend_.root() / "elsewhere";
  put(real / "Velmora.lnk", link_to(exe_));
  fs::create_directory_symlink(real, start_menu_ / "Linked");
  fix_shortcuts(backend_);
  EXPECT_EQ(app_id_of(real / "Velmora.lnk"), app_id());
}

// With OneDrive unset, its desktop is not walked. With APPDATA unset, both folders derived from it
// drop out of the list, leaving the two desktops in that order.
TEST_F(ShortcutsTest, EachFolderIsWalkedOnlyWhenItsVariableIsSet) {
  const fs::path links[] = {start_menu_ / "a.lnk", taskbar_ / "b.lnk", profile_ / "Desktop" / "c.lnk",
                            onedrive_ / "Desktop" / "d.lnk"};
  for (const auto& l : links) put(l, link_to(exe_));
  backend_.set_env("OneDrive", std::nullopt);
  fix_shortcuts(backend_);
  EXPECT_EQ(app_id_of(links[0]), app_id());
  EXPECT_EQ(app_id_of(links[1]), app_id());
  EXPECT_EQ(app_id_of(links[2]), app_id());
  EXPECT_EQ(app_id_of(links[3]), std::nullopt);

  backend_.set_env("OneDrive", onedrive_.string());
  backend_.set_env("APPDATA", std::nullopt);
  EXPECT_EQ(shortcut_folders(backend_), (std::vector<fs::path>{profile_ / "Desktop", onedrive_ / "Desktop"}));
}

// A trailing separator on APPDATA does not produce a doubled slash in the derived folders.
TEST_F(ShortcutsTest, FoldersJoinWithOneSeparator) {
  backend_.set_env("APPDATA", "/r/");
  backend_.set_env("USERPROFILE", "/p");
  backend_.set_env("OneDrive", std::nullopt);
  EXPECT_EQ(shortcut_folders(backend_),
            (std::vector<fs::path>{"/r/Microsoft/Windows/Start Menu/Programs",
                                   "/r/Microsoft/Internet Explorer/Quick Launch/User Pinned/TaskBar",
                                   "/p/Desktop"}));
}

// Unparseable, truncated and bad-store links, a directory named like a link, and a taskbar folder
// whose listing fails are all passed over. The good links elsewhere are still fixed, and the
// bad-store link is left byte for byte.
TEST_F(ShortcutsTest, BrokenLinksAndFoldersDoNotStopTheWalk) {
  test::write_bytes((start_menu_ / "garbage.lnk").string(),
                    {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 'n', 'k'});
  auto full = test::build_lnk(link_to(exe_));
  test::write_bytes((start_menu_ / "truncated.lnk").string(),
                    std::vector<uint8_t>(full.begin(), full.end() - 9));
  auto broken_store = link_to(exe_);
  broken_store.property_store = std::vector<uint8_t>{0xFF, 0, 0, 0};  // storage size past the block
  auto broken = put(start_menu_ / "broken-store.lnk", broken_store);
  auto broken_before = test::read_bytes(broken.string());
  fs::create_directories(start_menu_ / "folder.lnk");
  put(start_menu_ / "Sub" / "good.lnk", link_to(exe_));
  // The failure is registered before the taskbar link is written, so that link exists but its
  // folder is never listed.
  backend_.fail("list_folder " + taskbar_.string());
  put(taskbar_ / "skipped.lnk", link_to(exe_));
  put(profile_ / "Desktop" / "good.lnk", link_to(exe_));

  fix_shortcuts(backend_);
  EXPECT_EQ(app_id_of(start_menu_ / "Sub" / "good.lnk"), app_id());
  EXPECT_EQ(app_id_of(profile_ / "Desktop" / "good.lnk"), app_id());
  EXPECT_EQ(app_id_of(taskbar_ / "skipped.lnk"), std::nullopt);
  EXPECT_EQ(test::read_bytes(broken.string()), broken_before);
}

// Without the program's own path there is no target to match, so no link is written.
TEST_F(ShortcutsTest, WithoutTheProgramsPathNothingIsTouched) {
  auto path = put(start_menu_ / "Velmora.lnk", link_to(exe_));
  auto before = test::read_bytes(path.string());
  backend_.fail("current_exe_path");
  fix_shortcuts(backend_);
  EXPECT_EQ(test::read_bytes(path.string()), before);
}

// The extension check folds ASCII case only and needs a non-empty stem, so .lnk alone or after a
// slash fails while ..lnk passes.
TEST(ShortcutPathsTest, IsLnk) {
  const std::pair<const char*, bool> cases[] = {
      {"a.lnk", true},   {"A.LnK", true},    {"/x/y.z/a.lnk", true},  {"..lnk", true},
      {".lnk", false},   {"lnk", false},     {"a.lnkx", false},       {"a.ln", false},
      {"a.lnk.", false}, {"/x/.lnk", false}, {"a.l\xC3\xA9k", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_lnk(path), expected) << path;
}

// same_path compares text only. ASCII letters fold to one case and both slash kinds are equal, but
// dot segments, trailing separators and short names are not normalised.
TEST(ShortcutPathsTest, SamePath) {
  struct Case {
    const char* a;
    const char* b;
    bool expected;
  };
  const Case cases[] = {
      {"C:\\Apps\\V.exe", "c:/apps/v.EXE", true},
      {"C:\\Apps\\V.exe", "C:\\Apps\\V.exe\\", false},
      {"C:\\Apps\\V.exe", "C:\\Apps\\.\\V.exe", false},
      {"C:\\PROGRA~1\\V.exe", "C:\\Program Files\\V.exe", false},
      {"C:\\\xC3\x89\\V.exe", "C:\\\xC3\xA9\\V.exe", false},  // only ASCII letters fold
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.expected) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace velmora
