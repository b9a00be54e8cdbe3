/*
 * Checks how windows are created and how the main window's geometry survives across runs, using
 * Program instances that share a roaming folder through set_known_folder. The main window is
 * frameless, with a built-in size of 1280 by 840. Chat windows opened through the open_link page
 * call have a frame, are smaller, and are labelled by the clock. The window state file sits in a
 * folder named after the app identity. It is written at quit and read at the next start. Size,
 * position, maximised and full-screen state are restored, but the frame and hidden state are not.
 * Only the main window's entry is kept.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/window_state.hpp"
#include "program.hpp"
#include "shell/page_script/page_script.hpp"

namespace velmora {
namespace {

using testing::kAppPage;
using testing::Program;

TEST(Windows, TheMainWindowIsFramelessOnTheApplicationsOrigin) {
  Program program;
  program.start();
  auto main = program.backend.window("main");
  ASSERT_TRUE(main.has_value());
  const WindowSpec& spec = main->spec;
  EXPECT_EQ(spec.url, "https://app.velmora.example/");
  EXPECT_EQ(spec.title, "Velmora™");
  EXPECT_EQ(spec.width, 1280.0);
  EXPECT_EQ(spec.height, 840.0);
  EXPECT_EQ(spec.min_width, 900.0);
  EXPECT_EQ(spec.min_height, 600.0);
  EXPECT_EQ(spec.decorations, Decorations::Off);
  EXPECT_EQ(main->decorations, Decorations::Off);
  EXPECT_TRUE(spec.shadow);
  EXPECT_FALSE(spec.file_drop_handling);
  // The main window's page script is formatted with true; chat windows get theirs formatted with
  // false.
  EXPECT_EQ(spec.init_script, format_page_script("win32", true));
  EXPECT_TRUE(spec.on_navigation);
  EXPECT_TRUE(spec.on_download);
  // With no saved state the window opens at its built-in size.
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 840);
  program.quit();
}

TEST(Windows, AChatWindowHasAFrameAndItsOwnSize) {
  Program program;
  program.backend.set_now_unix_ms(1'765'000'000'123);
  program.start();
  program.backend.set_page_url("main", kAppPage);
  auto call = program.backend.page_call("main", "open_link",
                                        {{"url", "https://app.velmora.example/s/room/chat/x?solo=1"}});
  auto outcome = program.backend.settle(call);
  EXPECT_FALSE(outcome.rejected) << outcome.reason;
  // open_link settles with null on success; the new window is found by its label.
  EXPECT_TRUE(outcome.value.is_null());
  // The label is "solo-" followed by the clock's milliseconds set above.
  auto chat = program.backend.window("solo-1765000000123");
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->spec.url, "https://app.velmora.example/s/room/chat/x?solo=1");
  EXPECT_EQ(chat->spec.title, "Velmora™");
  EXPECT_EQ(chat->spec.width, 420.0);
  EXPECT_EQ(chat->spec.height, 680.0);
  EXPECT_EQ(chat->spec.min_width, 340.0);
  EXPECT_EQ(chat->spec.min_height, 420.0);
  EXPECT_EQ(chat->decorations, Decorations::On);
  EXPECT_EQ(chat->spec.init_script, format_page_script("win32", false));
  program.quit();
}

std::string read_file(const std::filesystem::path& p) {
  // Reads the file as raw bytes; a missing file yields an empty string, which the ASSERT after the
  // call catches.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Windows, TheWindowStateIsWrittenAtExitAndRestoredAtTheNextStart) {
  std::filesystem::path roaming;
  std::string saved;
  {
    Program first;
    roaming = first.backend.root() / "shared-roaming";
    first.backend.set_known_folder(KnownFolder::RoamingAppData, roaming);
    first.start();
    // The user resized and moved the window: give it a geometry of its own.
    first.backend.on_main([&] {
      (void)first.backend.window_maximise("main");
      (void)first.backend.window_unmaximise("main");
    });
    first.quit();
    saved = read_file(roaming / "example.velmora.desktop" / ".window-state.json");
    ASSERT_FALSE(saved.empty());
    auto state = WindowStateFile::from_text(saved).get("main");
    ASSERT_TRUE(state.has_value());
    // Maximising and then unmaximising brings the window back to 1280 by 840, and that is what was
    // saved.
    EXPECT_EQ(state->width, 1280);
    EXPECT_EQ(state->height, 840);

    // Change the saved size by hand, as a previous run with another size would have left it.
    WindowStateFile edited = WindowStateFile::from_text(saved);
    WindowGeometry g = *state;
    g.width = 1000;
    g.height = 700;
    g.x = 40;
    g.y = 30;
    g.decorated = true;  // decorations are never restored
    edited.set("main", g);
    ASSERT_TRUE(edited.write(roaming / "example.velmora.desktop" / ".window-state.json"));

    Program second;
    second.backend.set_known_folder(KnownFolder::RoamingAppData, roaming);
    second.start();
    auto main = second.backend.window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->width, 1000);
    EXPECT_EQ(main->height, 700);
    EXPECT_EQ(main->x, 40);
    EXPECT_EQ(main->y, 30);
    // The saved decorated flag is ignored; the main window stays frameless.
    EXPECT_EQ(main->decorations, Decorations::Off);
    // Size and position come from the saved state; the frame is the window's own.
    EXPECT_EQ(main->spec.start, (WindowStart{WindowStart::Size{1000, 700}, WindowStart::Position{40, 30},
                                             std::nullopt, false, true, std::nullopt}));
    second.quit();
  }
}

// A run killed while it saved the windows' states left the new file beside the state file: the next start
// removes those more than a minute old, and nothing else, before it reads the states.
TEST(Windows, TheStartRemovesOldLeftoversOfAKilledStateSaveAndNothingElse) {
  Program program;
  const auto dir = program.backend.root() / "roaming" / "example.velmora.desktop";
  WindowStateFile state;
  state.set("main", WindowGeometry{1000, 700, 40, 30, 0, 0, false, true, false, false});
  ASSERT_TRUE(state.write(dir / ".window-state.json"));
  struct Case {
    std::string name;
    bool old;
    bool survives;
  };
  // Only the two names built as the state file's name with an extra leading dot, plus a dot and a
  // six-character suffix, that are also older than a minute are removed. A recent time, a shorter
  // suffix, an extra extension, a single leading dot or a missing dot before the suffix each keep
  // the file.
  const std::vector<Case> cases = {
      {"..window-state.json.k1LL3d", true, false}, {"..window-state.json.Q9w8E7", true, false},
      {"..window-state.json.Fr35hX", false, true},  // a save that may be under way
      {"..window-state.json.old", true, true},     {"..window-state.json.k1LL3d.bak", true, true},
      {".window-state.json.k1LL3d", true, true},   {"..window-state.jsonXk1LL3d", true, true},
  };
  // Two minutes back puts these files past the one-minute age limit.
  const timespec two_minutes_ago{::time(nullptr) - 120, 0};
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    // Truncated JSON, like a write cut short by the kill.
    std::ofstream(path, std::ios::binary) << "{\"main\":";
    if (c.old) {
      const timespec times[2] = {two_minutes_ago, two_minutes_ago};
      // Sets both the access and modification times to two minutes ago.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.name;
    }
  }

  program.start();
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), c.survives) << c.name;
  ASSERT_TRUE(program.backend.window("main").has_value());
  // The state file itself was left alone and is still read: width 1000.
  EXPECT_EQ(program.backend.window("main")->width, 1000);
  program.quit();
}

TEST(Windows, EveryAspectButTheFrameIsRestored) {
  Program program;
  const auto roaming = program.backend.root() / "roaming-all";
  program.backend.set_known_folder(KnownFolder::RoamingAppData, roaming);
  // Quit from the tray while maximised and full screen, on a frame the saved state says it had.
  WindowStateFile saved;
  saved.set("main", WindowGeometry{1600, 1000, 0, 0, 40, 30, true, false, true, true});
  ASSERT_TRUE(saved.write(roaming / "example.velmora.desktop" / ".window-state.json"));
  program.start();
  auto main = program.backend.window("main");
  ASSERT_TRUE(main.has_value());
  // Maximised and full screen over its normal place, where it goes back to.
  EXPECT_EQ(main->spec.start, (WindowStart{WindowStart::Size{1600, 1000}, WindowStart::Position{40, 30},
                                           WindowStart::Position{40, 30}, true, true, std::nullopt}));
  // Maximised and full-screen states both come back, and the window is shown.
  EXPECT_TRUE(main->maximised);
  EXPECT_TRUE(main->fullscreen);
  EXPECT_TRUE(main->visible);
  // The frame still comes from the window's own spec and not from the saved state.
  EXPECT_EQ(main->decorations, Decorations::Off);
  program.quit();
}

TEST(Windows, QuittingFromTheTrayWithTheWindowHiddenStillShowsItAtTheNextStart) {
  Program first;
  const auto roaming = first.backend.root() / "roaming-kept";
  first.backend.set_known_folder(KnownFolder::RoamingAppData, roaming);
  first.start();
  first.backend.user_close("main");  // hidden to the tray
  first.backend.on_main([] {});
  ASSERT_FALSE(first.backend.window("main")->visible);
  first.quit();
  auto saved = WindowStateFile::read(roaming / "example.velmora.desktop" / ".window-state.json").get("main");
  ASSERT_TRUE(saved.has_value());
  // The hidden state is saved as it was.
  EXPECT_FALSE(saved->visible);

  Program second;
  second.backend.set_known_folder(KnownFolder::RoamingAppData, roaming);
  second.start();
  ASSERT_TRUE(second.backend.window("main").has_value());
  // A hidden state in the file does not keep the window hidden at the next start.
  EXPECT_TRUE(second.backend.window("main")->visible);
  second.quit();
}

TEST(Windows, TheWindowStateFileKeepsOnlyTheMainWindowOverRunsWithChatWindows) {
  // A folder unique to this run, built from the random seed and the clock, so other runs cannot
  // share the file. It is removed at the end.
  const auto roaming =
      std::filesystem::temp_directory_path() /
      ("velmora-window-state-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  const auto file = roaming / "example.velmora.desktop" / ".window-state.json";
  // A file from a version that kept every window: chat entries beside the main window's.
  WindowStateFile old;
  old.set("main", WindowGeometry{1000, 700, 40, 30, 0, 0, false, true, false, false});
  // Chat entries beside the main window's, as a file that kept every window would hold them.
  old.set("solo-1700000000001", WindowGeometry{420, 680, 5, 5, 0, 0, false, true, true, false});
  old.set("solo-1700000000002", WindowGeometry{420, 680, 9, 9, 0, 0, false, true, true, false});
  ASSERT_TRUE(old.write(file));

  for (int run = 0; run < 3; ++run) {
    Program program;
    program.backend.set_known_folder(KnownFolder::RoamingAppData, roaming);
    // Adding the run number gives each run's chat window a distinct label.
    program.backend.set_now_unix_ms(1'765'000'000'000 + run);
    program.start();
    auto main = program.backend.window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->width, 1000) << "run " << run;  // the main window's state still reads as before
    EXPECT_EQ(main->x, 40) << "run " << run;
    program.backend.set_page_url("main", kAppPage);
    auto call = program.backend.page_call("main", "open_link",
                                          {{"url", "https://app.velmora.example/s/room/chat/x?solo=1"}});
    EXPECT_FALSE(program.backend.settle(call).rejected);
    ASSERT_TRUE(program.backend.window("solo-" + std::to_string(1'765'000'000'000 + run)).has_value());
    program.quit();

    const auto saved = WindowStateFile::read(file);
    std::vector<std::string> labels;
    for (const auto& [label, state] : saved.states()) labels.push_back(label);
    // After every run, even one that opened a chat window, the file lists only main; the old chat
    // entries are gone.
    EXPECT_EQ(labels, std::vector<std::string>{"main"}) << "run " << run;
  }
  std::filesystem::remove_all(roaming);
}

}  // namespace
}  // namespace velmora
