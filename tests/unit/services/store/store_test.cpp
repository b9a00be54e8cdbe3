#include <gtest/gtest.h>

#include <thread>

#include "services/store/store.hpp"
#include "store/files.hpp"

namespace velmora {
namespace {

using testing::read_file;
using testing::Shell;
using testing::store_dir;
using testing::write_file;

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
  Shell shell({.setup = false});
  const auto dir = store_dir(shell);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(app_data_file(*shell.app, "prefs.json"), dir / "prefs.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  shell.backend.set_known_folder(KnownFolder::RoamingAppData, shell.backend.root() / "deep" / "er");
  EXPECT_EQ(app_data_file(*shell.app, "downloads.json"),
            shell.backend.root() / "deep" / "er" / shell.app->context().config.identifier / "downloads.json");

  shell.backend.set_known_folder(KnownFolder::RoamingAppData, std::nullopt);
  EXPECT_EQ(app_data_file(*shell.app, "prefs.json"), std::nullopt);
  EXPECT_EQ(load_json_file(*shell.app, "prefs.json"), json::object());
  save_json_file(*shell.app, "prefs.json", json{{"ask", true}});
  EXPECT_EQ(read_file(dir / "prefs.json"), std::nullopt);
}

TEST(StoreFile, LoadGivesAnEmptyObjectForAnythingUnreadable) {
  Shell shell({.setup = false});
  const auto file = store_dir(shell) / "prefs.json";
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

TEST(StoreFile, SaveWritesTheWholeFileCompactWithoutALineEnd) {
  Shell shell({.setup = false});
  const auto file = store_dir(shell) / "downloads.json";
  write_file(file, "{\n  \"old\": \"a much longer document than the next one\"\n}\n");
  save_json_file(*shell.app, "downloads.json", json{{"b", 2}, {"a", "é"}});
  EXPECT_EQ(read_file(file), "{\"a\":\"é\",\"b\":2}");
  save_json_file(*shell.app, "downloads.json", nullptr);
  EXPECT_EQ(read_file(file), "null");
}

TEST(StoreFile, CyclesOnOneFileDoNotLoseEachOthersChanges) {
  Shell shell({.setup = false});
  constexpr int kPerThread = 150;
  auto bump = [&](const char* key) {
    for (int i = 0; i < kPerThread; ++i) {
      update_json_file(*shell.app, "prefs.json", [key](json& v) {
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

}  // namespace
}  // namespace velmora
