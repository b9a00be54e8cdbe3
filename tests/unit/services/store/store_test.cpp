/*
 * parse_store_text accepts only strict JSON, and store_text writes it compact with sorted keys.
 * app_data_file places a store file in the roaming known folder under the application identifier,
 * creating that folder. load_json_file yields an empty object for anything it cannot read, and
 * save_json_file replaces the whole file. update_json_file runs a load, change and save cycle that
 * concurrent callers do not interleave. Failed saves leave the old file and no leftovers, and the
 * first touch of each store file clears old leftovers of killed saves.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "services/store/store.hpp"
#include "store/files.hpp"
#include "support_files/scratch.hpp"

namespace velmora {
namespace {

using testing::read_file;
using testing::Shell;
using testing::store_dir;
using testing::write_file;

// Only space, tab, CR and LF may surround the single value. A byte order mark, comments, trailing
// text or commas, single quotes and invalid UTF-8 each make the text invalid, while any JSON
// value, not only an object, is accepted.
TEST(StoreText, ReadsOnlyStrictJson) {
  struct Case {
    std::string text;
    std::optional<json> value;  // none: invalid
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[true,null]})", json{{"a", {true, nullptr}}, {"b", 1}}},
      {" \t\r\n{}\n", json::object()},
      {"[1,2]", json{1, 2}},
      {"null", json(nullptr)},
      {"\"x\"", json("x")},
      {"", std::nullopt},
      {bom + "{}", std::nullopt},
      {bom + "{\"dir\":\"/x\"}", std::nullopt},
      {"{}//", std::nullopt},
      {"/* c */{}", std::nullopt},
      {"{} {}", std::nullopt},
      {"{},", std::nullopt},
      {"\f{}", std::nullopt},        // form feed is not JSON whitespace
      {"\xC2\xA0{}", std::nullopt},  // nor is a no-break space
      {"{\"a\":\"\xFF\"}", std::nullopt},
      {"{'a':1}", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parse_store_text(c.text);
    EXPECT_EQ(value.has_value(), c.value.has_value()) << c.text;
    if (value && c.value) {
      EXPECT_EQ(*value, *c.value) << c.text;
    }
  }
}

// Nesting up to 512 levels parses and 513 does not, and a very deep input is rejected too.
TEST(StoreText, NestingBeyondTheLimitIsInvalid) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_store_text(nested(512)).has_value());
  EXPECT_FALSE(parse_store_text(nested(513)).has_value());
  EXPECT_FALSE(parse_store_text(nested(200000)).has_value());
}

TEST(StoreText, WritesCompactSortedAndEscapesOnlyWhatJsonRequires) {
  json value = json::object();
  value["zeta"] = json::array({1, "é/파일"});
  value["dir"] = "D:\\Files";
  value["Ask"] = true;
  value["ctl"] = "q\"\b\t\n\f\r\x01\x1f\x7f";
  value["bad"] = std::string("a\xFF");
  EXPECT_EQ(store_text(value),
            "{\"Ask\":true,\"bad\":\"a\xEF\xBF\xBD\",\"ctl\":\"q\\\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\","
            "\"dir\":\"D:\\\\Files\",\"zeta\":[1,\"é/파일\"]}");
}

TEST(StoreFile, LivesInTheRoamingFolderUnderTheApplicationId) {
  // With setup off the store folder does not exist yet, and the first app_data_file call creates
  // it.
  Shell shell({.setup = false});
  const auto dir = store_dir(shell);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(app_data_file(*shell.app, "prefs.json"), dir / "prefs.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  shell.backend.set_known_folder(KnownFolder::RoamingAppData, shell.backend.root() / "deep" / "er");
  EXPECT_EQ(app_data_file(*shell.app, "downloads.json"),
            shell.backend.root() / "deep" / "er" / shell.app->context().config.identifier / "downloads.json");

  // With no roaming folder there is no path: load gives an empty object and save writes nothing.
  shell.backend.set_known_folder(KnownFolder::RoamingAppData, std::nullopt);
  EXPECT_EQ(app_data_file(*shell.app, "prefs.json"), std::nullopt);
  EXPECT_EQ(load_json_file(*shell.app, "prefs.json"), json::object());
  save_json_file(*shell.app, "prefs.json", json{{"ask", true}});
  EXPECT_EQ(read_file(dir / "prefs.json"), std::nullopt);
}

TEST(StoreFile, LoadGivesAnEmptyObjectForAnythingUnreadable) {
  Shell shell({.setup = false});
  const auto file = store_dir(shell) / "prefs.json";
  // Each unreadable state, including a missing file, a byte order mark, a cut-off write and a
  // folder in the file's place, loads as an empty object. A valid array loads as it is.
  EXPECT_EQ(load_json_file(*shell.app, "prefs.json"), json::object());  // missing
  write_file(file, "\xEF\xBB\xBF{\"ask\":true}");
  EXPECT_EQ(load_json_file(*shell.app, "prefs.json"), json::object());
  write_file(file, "{\"ask\":tr");  // a partial write
  EXPECT_EQ(load_json_file(*shell.app, "prefs.json"), json::object());
  write_file(file, "[1, {\"b\": null}]");
  EXPECT_EQ(load_json_file(*shell.app, "prefs.json"), json::parse("[1,{\"b\":null}]"));
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);  // a folder where the file should be
  EXPECT_EQ(load_json_file(*shell.app, "prefs.json"), json::object());
}

// The save truncates, so nothing of the longer old text remains. It adds no trailing newline, and
// a null value writes "null".
TEST(StoreFile, SaveWritesTheWholeFileCompactWithoutALineEnd) {
  Shell shell({.setup = false});
  const auto file = store_dir(shell) / "downloads.json";
  write_file(file, "{\n  \"old\": \"a much longer document than the next one\"\n}\n");
  save_json_file(*shell.app, "downloads.json", json{{"b", 2}, {"a", "é"}});
  EXPECT_EQ(read_file(file), "{\"a\":\"é\",\"b\":2}");
  save_json_file(*shell.app, "downloads.json", nullptr);
  EXPECT_EQ(read_file(file), "null");
}

// Two threads each run 150 increments. If their cycles interleaved, some increments would be lost
// and n would stay below 300.
TEST(StoreFile, CyclesOnOneFileDoNotLoseEachOthersChanges) {
  Shell shell({.setup = false});
  constexpr int kPerThread = 150;
  auto bump = [&](const char* key) {
    for (int i = 0; i < kPerThread; ++i) {
      update_json_file(*shell.app, "prefs.json", [key](json& v) {
        // value() starts a missing counter at 0.
        v["n"] = v.value("n", 0) + 1;
        v[key] = v.value(key, 0) + 1;
      });
    }
  };
  std::thread a(bump, "a");
  std::thread b(bump, "b");
  a.join();
  b.join();
  EXPECT_EQ(load_json_file(*shell.app, "prefs.json"),
            (json{{"a", kPerThread}, {"b", kPerThread}, {"n", 2 * kPerThread}}));
}

// A cycle in member order reads as strictly and writes the same compact text as any other, with the members
// in the file's own order and a new one last.
TEST(StoreFile, ACycleInMemberOrderKeepsTheFilesOrder) {
  const std::string bom = "\xEF\xBB\xBF";
  // 600 levels is past the 512-level limit, so this file counts as unreadable.
  const std::string deep = "{\"z\":" + std::string(600, '[') + std::string(600, ']') + "}";
  // The cycle keeps the file's member order, overwrites an existing member in place and appends a
  // new one last. Text that fails the strict parse starts over from an empty object, and escapes
  // are written the same way store_text writes them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2,"c":3,"new":"x"})"},
      {" {\"b\" : \"D:\\\\Files\" ,\n \"a\":\"\u00e9\\u0001/\"}\r\n",
       "{\"b\":\"D:\\\\Files\",\"a\":\"\u00e9\\u0001/\",\"new\":\"x\"}"},
      {R"({"new":"old","a":1})", R"({"new":"x","a":1})"},
      {bom + R"({"a":1})", R"({"new":"x"})"},
      {R"({"a":1}//)", R"({"new":"x"})"},
      {"{\"a\":\"\xFF\"}", R"({"new":"x"})"},
      {deep, R"({"new":"x"})"},
  };
  for (const auto& [before, after] : cases) {
    Shell shell({.setup = false});
    const auto file = store_dir(shell) / "downloads.json";
    write_file(file, before);
    // Taking ordered_json selects the cycle in member order.
    update_json_file(*shell.app, "downloads.json", [](ordered_json& value) { value["new"] = "x"; });
    EXPECT_EQ(read_file(file), after) << before.substr(0, 40);
  }
}

// The store folder on a small file system that the test then makes read-only or fills up.
struct BrokenStore {
  std::string name;
  // Applied after both files are written, so the saves that follow must fail.
  void (*breaks)(testing::ScratchMount& mount);
};

// The small file system is made read-only or filled. A record with a 600 KiB entry cannot fit, yet
// afterwards both files must be unchanged, no other file may be left in the folder, and loading
// must still give the old record.
TEST(StoreFile, AFailedSaveLeavesTheOldFileAsItWas) {
  const std::vector<BrokenStore> cases = {
      {"read-only", [](testing::ScratchMount& m) { ASSERT_TRUE(m.make_read_only()); }},
      {"full", [](testing::ScratchMount& m) { m.fill(); }},
  };
  for (const auto& c : cases) {
    auto mount = testing::ScratchMount::make("512k");
    // make() gives nothing where mounting is not possible, and the test is then skipped.
    if (!mount) GTEST_SKIP() << "this process cannot mount a file system to break";
    Shell shell({.setup = false});
    shell.backend.set_known_folder(KnownFolder::RoamingAppData, mount->path());
    const auto dir = mount->path() / shell.app->context().config.identifier;
    json record = json::object();
    for (int i = 0; i < 112; ++i)
      record[std::to_string(1000 + i)] = {{"path", "/home/u/Downloads/file-" + std::to_string(i)}};
    const std::string old_record = store_text(record);
    write_file(dir / "downloads.json", old_record);
    write_file(dir / "prefs.json", R"({"ask":true,"dir":"/srv/files"})");
    c.breaks(*mount);

    record["9999"] = {{"path", std::string(600 * 1024, 'x')}};
    save_json_file(*shell.app, "downloads.json", record);
    update_json_file(*shell.app, "prefs.json", [](json& prefs) { prefs["ask"] = false; });

    // Comparing with == inside EXPECT_TRUE keeps the large file out of the failure message.
    EXPECT_TRUE(read_file(dir / "downloads.json") == old_record) << c.name << ": downloads.json changed";
    EXPECT_EQ(read_file(dir / "prefs.json"), R"({"ask":true,"dir":"/srv/files"})") << c.name;
    EXPECT_EQ(testing::names_in(dir), (std::vector<std::string>{"downloads.json", "prefs.json"})) << c.name;
    EXPECT_EQ(load_json_file(*shell.app, "downloads.json"), json::parse(old_record)) << c.name;
  }
}

// Loading from a FIFO must return an empty object instead of waiting for a writer. The wait gets
// 60 seconds before the test fails and frees the reader.
TEST(StoreFile, AFifoInPlaceOfTheFileReadsAsEmptyWithoutBlocking) {
  Shell shell({.setup = false});
  const auto file = store_dir(shell) / "prefs.json";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&] { return load_json_file(*shell.app, "prefs.json"); });
  if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "reading prefs.json waits for a writer";
    // Let the stuck reader go: a writer that opens and closes the FIFO ends its wait.
    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    loading.wait();
    return;
  }
  EXPECT_EQ(loading.get(), json::object());

  // The next save puts a regular file in its place.
  update_json_file(*shell.app, "prefs.json", [](json& prefs) { prefs["ask"] = true; });
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(read_file(file), R"({"ask":true})");
}

// What saves killed midway left beside the store files goes the first time the run touches each file: only
// the writer's own new files of that file, and only those older than a minute.
TEST(StoreFile, TheFirstTouchRemovesOldLeftoversOfKilledSavesAndNothingElse) {
  // A leftover is a regular file named "." plus a store file name plus "." and a suffix like
  // k1LL3d, with a modification time over a minute old. Suffixes such as "old", "my-bak" or a
  // further ".bak", a name without the leading dot, other file names, folders, links and young
  // files all survive.
  Shell shell({.setup = false});
  const auto dir = store_dir(shell);
  std::filesystem::create_directories(dir);
  enum class Kind { File, Folder, Link };
  struct Case {
    std::string name;
    bool old;
    Kind kind;
    bool survives;
  };
  const std::vector<Case> cases = {
      {".prefs.json.k1LL3d", true, Kind::File, false},
      {".downloads.json.Q9w8E7", true, Kind::File, false},
      {".prefs.json.Fr35hX", false, Kind::File, true},  // a save that may be under way
      {".prefs.json.old", true, Kind::File, true},
      {".prefs.json.my-bak", true, Kind::File, true},
      {".prefs.json.k1LL3d.bak", true, Kind::File, true},
      {"prefs.json.k1LL3d", true, Kind::File, true},
      {".prefs.jsonXk1LL3d", true, Kind::File, true},
      {".window-state.json.k1LL3d", true, Kind::File, true},  // not a store file
      {".prefs.json.D1r3ct", true, Kind::Folder, true},
      {".prefs.json.L1nk3d", true, Kind::Link, true},
  };
  // Two minutes back is past the one-minute age.
  const timespec two_minutes_ago{::time(nullptr) - 120, 0};
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    switch (c.kind) {
      case Kind::File:
        write_file(path, "{\"ask\":");
        break;
      case Kind::Folder:
        std::filesystem::create_directories(path);
        break;
      case Kind::Link:
        // The link points at a file that exists, so only its own kind marks it.
        std::filesystem::create_symlink(dir / ".prefs.json.old", path);
        break;
    }
    if (c.old) {
      const timespec times[2] = {two_minutes_ago, two_minutes_ago};
      // AT_SYMLINK_NOFOLLOW ages the link itself rather than its target.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
    }
  }

  // The load touches prefs.json and the save touches downloads.json, so both sets of leftovers are
  // cleared here.
  EXPECT_EQ(load_json_file(*shell.app, "prefs.json"), json::object());
  save_json_file(*shell.app, "downloads.json", json::array());
  for (const auto& c : cases) {
    // symlink_status counts a link as present without following it.
    EXPECT_EQ(std::filesystem::symlink_status(dir / c.name).type() != std::filesystem::file_type::not_found,
              c.survives)
        << c.name;
  }
  EXPECT_EQ(read_file(dir / "downloads.json"), "[]");
}

}  // namespace
}  // namespace velmora
