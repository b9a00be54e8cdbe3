/*
 * Checks ShellLink parsing, reading and editing on links built by test::build_lnk from an LnkSpec.
 * An unchanged link must serialise to its own bytes. Each setter must change only its own fields,
 * which is shown by comparing with build_lnk of the edited spec. Some results are also written to
 * a temporary file and read back by the external lnkinfo tool. The remaining tests feed truncated
 * or malformed input and expect an error, not a crash, with the bytes left unchanged when an edit
 * is refused.
 */
#include "support/shell_link/shell_link.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support_shell_link/lnk_builder.hpp"

namespace velmora {
namespace {

using shell_link::ShellLink;
using test::LnkSpec;

const std::u16string kExe = u"C:\\Program Files\\Velmora\\velmora.exe";
const std::u16string kAppId = u"example.velmora.desktop";

// The link most tests start from has a target, name, working folder, arguments and one extra data
// block, so every edit has neighbouring fields it must not disturb.
LnkSpec typical() {
  LnkSpec spec;
  spec.target = kExe;
  spec.name = u"Velmora";
  spec.working_dir = u"C:\\Program Files\\Velmora";
  spec.arguments = u"--flag";
  spec.blocks.push_back(test::opaque_block(0xA0000004, 0x0C, 0x03));  // console code page
  return spec;
}

// A folder of this process's own for files that lnkinfo reads; removed when the tests end.
class TempFolder : public ::testing::Environment {
 public:
  static std::filesystem::path path() {
    return std::filesystem::temp_directory_path() / ("velmora-lnk-" + std::to_string(::getpid()));
  }
  void TearDown() override { std::filesystem::remove_all(path()); }
};
// Registering during static initialisation makes gtest call TearDown once after all tests, which
// removes the folder.
const auto* const kTempFolder = ::testing::AddGlobalTestEnvironment(new TempFolder);

// The folder is made lazily, so only tests that write files create it; a later call with the same
// name overwrites the earlier file.
std::string temp_file(const std::string& name) {
  std::filesystem::create_directories(TempFolder::path());
  return (TempFolder::path() / name).string();
}

// Records a test failure with the parser's message when the bytes do not parse; the message is
// only read in that case.
ShellLink parsed(const std::vector<uint8_t>& bytes) {
  auto link = ShellLink::parse(bytes);
  EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().message);
  return std::move(link).value();
}

// The four shapes are the typical link, ANSI strings with an icon string, a link with no ID list
// and no terminal block, and a link with Unicode link info, an expandable icon, a property store
// and bytes after the terminal.
TEST(ShellLinkTest, UnchangedLinksSerialiseToTheirOwnBytes) {
  std::vector<LnkSpec> specs;
  specs.push_back(typical());
  LnkSpec ansi = typical();
  ansi.unicode_strings = false;
  ansi.icon_location = u"C:\\x.ico";
  specs.push_back(ansi);
  LnkSpec bare;
  bare.target = u"C:\\a.exe";
  bare.id_list = false;
  bare.terminal = false;
  specs.push_back(bare);
  LnkSpec store = typical();
  store.unicode_info = true;
  store.exp_icon = u"%SystemRoot%\\x.dll";
  store.property_store = test::store({test::storage(test::app_model_format_id(), {test::lpwstr(5, kAppId)})});
  store.trailing = {1, 2, 3, 4, 5};
  specs.push_back(store);
  for (const auto& spec : specs) {
    auto bytes = test::build_lnk(spec);
    EXPECT_EQ(parsed(bytes).serialize(), bytes);
  }
}

// The cases cover an ANSI base path, a Unicode base path, a base path joined to a suffix, and a
// network share joined to a suffix with one backslash between them; a link without link
// information has no target.
TEST(ShellLinkTest, TargetPathComesFromTheLinkInformation) {
  struct Case {
    LnkSpec spec;
    std::u16string expected;
  };
  std::vector<Case> cases;
  cases.push_back({typical(), kExe});
  LnkSpec wide = typical();
  wide.target = u"C:\\\uBCA8\\velmora.exe";
  wide.unicode_info = true;
  cases.push_back({wide, wide.target});
  LnkSpec with_suffix = typical();
  with_suffix.target = u"C:\\Program Files\\";
  with_suffix.suffix = u"Velmora\\velmora.exe";
  cases.push_back({with_suffix, kExe});
  LnkSpec share = typical();
  share.network_share = u"\\\\server\\apps";
  share.suffix = u"velmora.exe";
  cases.push_back({share, u"\\\\server\\apps\\velmora.exe"});
  for (const auto& c : cases) {
    auto target = parsed(test::build_lnk(c.spec)).target_path();
    ASSERT_TRUE(target.ok()) << target.error().message;
    EXPECT_EQ(*target, c.expected);
  }
  LnkSpec none = typical();
  none.link_info = false;
  EXPECT_FALSE(parsed(test::build_lnk(none)).target_path().ok());
}

TEST(ShellLinkTest, IconLocationReadsTheStringOrTheExpandableBlock) {
  LnkSpec spec = typical();
  // An icon index with no icon string gives an empty path, but the index is still read.
  spec.icon_index = 7;
  auto icon = parsed(test::build_lnk(spec)).icon_location();
  EXPECT_EQ(icon.path, u"");
  EXPECT_EQ(icon.index, 7);

  spec.icon_location = u"C:\\other.ico";
  EXPECT_EQ(parsed(test::build_lnk(spec)).icon_location().path, u"C:\\other.ico");
  // The same icon stored as ANSI text must come back as the same UTF-16 string.
  spec.unicode_strings = false;
  EXPECT_EQ(parsed(test::build_lnk(spec)).icon_location().path, u"C:\\other.ico");

  // With no icon string, the path comes from the expandable icon block and is left unexpanded.
  LnkSpec expandable = typical();
  expandable.exp_icon = u"%SystemRoot%\\system32\\shell32.dll";
  EXPECT_EQ(parsed(test::build_lnk(expandable)).icon_location().path, u"%SystemRoot%\\system32\\shell32.dll");
}

TEST(ShellLinkTest, SettingTheIconChangesOnlyTheIconStringAndIndex) {
  struct Case {
    LnkSpec before;
  };
  LnkSpec without = typical();
  LnkSpec other = typical();
  other.icon_location = u"C:\\other.ico";
  other.icon_index = 4;
  LnkSpec ansi = other;
  ansi.unicode_strings = false;
  for (LnkSpec before : {without, other, ansi}) {
    // Each case gets a property store, so the check also shows that the store survives the icon
    // edit untouched.
    before.property_store = test::store({test::storage(test::app_model_format_id(), {test::ui4(2, 9)})});
    ShellLink link = parsed(test::build_lnk(before));
    ASSERT_TRUE(link.set_icon_location(kExe, 0).ok());
    LnkSpec after = before;
    after.icon_location = kExe;
    after.icon_index = 0;
    auto bytes = link.serialize();
    // The expected bytes come from the spec with only the icon fields changed, so any other field
    // that moved or changed would make them differ.
    EXPECT_EQ(bytes, test::build_lnk(after));

    auto path = temp_file("icon.lnk");
    test::write_bytes(path, bytes);
    // lnkinfo parses the saved file on its own; the working directory line shows that the fields
    // around the icon string were not shifted.
    auto info = test::lnkinfo(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->find("Icon location\t\t\t: C:\\Program Files\\Velmora\\velmora.exe\n"), std::string::npos)
        << *info;
    EXPECT_NE(info->find("Icon index\t\t\t: 0\n"), std::string::npos) << *info;
    EXPECT_NE(info->find("Working directory\t\t: C:\\Program Files\\Velmora\n"), std::string::npos) << *info;
  }
}

TEST(ShellLinkTest, SettingTheIconDropsTheExpandableIcon) {
  LnkSpec before = typical();
  before.exp_icon = u"%ProgramFiles%\\Velmora\\velmora.exe";
  ShellLink link = parsed(test::build_lnk(before));
  ASSERT_TRUE(link.set_icon_location(kExe, 0).ok());
  // The expected link is built without exp_icon, so the expandable icon block must be removed, not
  // just overridden by the new string.
  LnkSpec after = typical();
  after.icon_location = kExe;
  EXPECT_EQ(link.serialize(), test::build_lnk(after));
  EXPECT_EQ(parsed(link.serialize()).icon_location().path, kExe);
}

TEST(ShellLinkTest, NonAsciiIconInAnAnsiLinkIsRefused) {
  LnkSpec spec = typical();
  spec.unicode_strings = false;
  auto bytes = test::build_lnk(spec);
  ShellLink link = parsed(bytes);
  // The ANSI link cannot hold the non-ASCII character, so the setter fails and the serialised
  // bytes stay exactly as parsed.
  EXPECT_FALSE(link.set_icon_location(u"C:\\\uBCA8.exe", 0).ok());
  EXPECT_EQ(link.serialize(), bytes);
}

TEST(ShellLinkTest, ReadsTheAppUserModelId) {
  auto key = shell_link::app_user_model_id_key();
  LnkSpec spec = typical();
  // With no property store the lookup succeeds but holds no value.
  EXPECT_FALSE(parsed(test::build_lnk(spec)).property(key)->has_value());

  // A storage whose 16-byte format id differs from the app model one does not match, even though
  // it holds a value with the same id 5.
  spec.property_store = test::store({test::storage(std::vector<uint8_t>(16, 0x42), {test::lpwstr(5, u"x")})});
  EXPECT_FALSE(parsed(test::build_lnk(spec)).property(key)->has_value());

  spec.property_store =
      test::store({test::storage(std::vector<uint8_t>(16, 0x42), {test::lpwstr(5, u"x")}),
                   test::storage(test::app_model_format_id(), {test::ui4(2, 1), test::lpwstr(5, kAppId)})});
  auto value = parsed(test::build_lnk(spec)).property(key);
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ(shell_link::property_text(**value), kAppId);

  // The key is found, but it holds a 32-bit integer, so property_text gives no text.
  spec.property_store = test::store({test::storage(test::app_model_format_id(), {test::ui4(5, 1)})});
  value = parsed(test::build_lnk(spec)).property(key);
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ(shell_link::property_text(**value), std::nullopt);
}

TEST(ShellLinkTest, SettingTheAppIdKeepsEveryOtherProperty) {
  auto key = shell_link::app_user_model_id_key();
  auto other = test::storage(std::vector<uint8_t>(16, 0x42), {test::lpwstr(7, u"kept")});
  auto fmt = test::app_model_format_id();
  struct Case {
    std::optional<std::vector<uint8_t>> before;
    std::vector<uint8_t> after;
  };
  // In order: with no store, a new one is made; a store without the app model storage gains one at
  // its end; a storage without value 5 gains it after its existing values; an existing value 5 is
  // replaced in place, keeping the values and storages around it in order.
  std::vector<Case> cases = {
      {std::nullopt, test::store({test::storage(fmt, {test::lpwstr(5, kAppId)})})},
      {test::store({other}), test::store({other, test::storage(fmt, {test::lpwstr(5, kAppId)})})},
      {test::store({other, test::storage(fmt, {test::ui4(2, 9)})}),
       test::store({other, test::storage(fmt, {test::ui4(2, 9), test::lpwstr(5, kAppId)})})},
      {test::store({test::storage(fmt, {test::ui4(2, 9), test::lpwstr(5, u"Example.Velmora.Desktop.Old"),
                                        test::ui4(11, 3)}),
                    other}),
       test::store(
           {test::storage(fmt, {test::ui4(2, 9), test::lpwstr(5, kAppId), test::ui4(11, 3)}), other})},
  };
  for (const auto& c : cases) {
    LnkSpec before = typical();
    before.property_store = c.before;
    ShellLink link = parsed(test::build_lnk(before));
    ASSERT_TRUE(link.set_property_text(key, kAppId).ok());
    LnkSpec after = before;
    after.property_store = c.after;
    auto bytes = link.serialize();
    EXPECT_EQ(bytes, test::build_lnk(after));
    EXPECT_EQ(shell_link::property_text(**parsed(bytes).property(key)), kAppId);
    auto path = temp_file("id.lnk");
    test::write_bytes(path, bytes);
    EXPECT_TRUE(test::lnkinfo(path).has_value());
  }
}

// A link with no extra data blocks and no terminal must gain both the store block and a terminal
// block, so that the extra data section is still closed.
TEST(ShellLinkTest, AddingTheStoreToALinkWithoutExtraDataAddsTheTerminalBlock) {
  LnkSpec before = typical();
  before.blocks.clear();
  before.terminal = false;
  ShellLink link = parsed(test::build_lnk(before));
  ASSERT_TRUE(link.set_property_text(shell_link::app_user_model_id_key(), kAppId).ok());
  LnkSpec after = before;
  after.terminal = true;
  after.property_store = test::store({test::storage(test::app_model_format_id(), {test::lpwstr(5, kAppId)})});
  EXPECT_EQ(link.serialize(), test::build_lnk(after));
}

TEST(ShellLinkTest, EveryTruncationIsAnErrorOrAReadableLink) {
  LnkSpec spec = typical();
  spec.unicode_info = true;
  spec.icon_location = u"C:\\other.ico";
  spec.exp_icon = u"%SystemRoot%\\x.dll";
  spec.property_store = test::store({test::storage(test::app_model_format_id(), {test::lpwstr(5, kAppId)})});
  auto bytes = test::build_lnk(spec);
  // Every prefix shorter than the full link is tried, and a prefix that fails to parse is skipped.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    auto link = ShellLink::parse(cut);
    if (!link) continue;
    // Whatever parses is fully usable.
    (void)link->target_path();
    (void)link->icon_location();
    (void)link->property(shell_link::app_user_model_id_key());
    // A successful edit on a cut link must still serialise to bytes that parse again.
    if (link->set_property_text(shell_link::app_user_model_id_key(), kAppId).ok()) {
      EXPECT_TRUE(ShellLink::parse(link->serialize()).ok()) << n;
    }
  }
}

// Sets a little-endian 32-bit field.
void poke32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(ShellLinkTest, LengthsPastTheEndAreErrors) {
  LnkSpec spec = typical();
  spec.id_list = false;
  auto good = test::build_lnk(spec);
  // Without the ID list, the link information starts right after the 0x4C-byte header, which is
  // why a header size of 0x4D is wrong.
  const std::size_t info = 0x4C;
  struct Case {
    const char* what;
    std::size_t at;
    uint32_t value;
    bool sixteen = false;
  };
  // From the end, the link holds the 4-byte terminal, the 12-byte console block, then "--flag" as
  // six UTF-16 units after its 2-byte count, so good.size() - 4 - 12 - 12 - 2 is that count. A
  // block size of 6 is smaller than the block's own size and signature fields.
  const Case cases[] = {
      {"header size", 0, 0x4D},
      {"link info size", info, 0xFFFFFFF0},
      {"link info size below its header", info, 0x10},
      {"string count", good.size() - 4 - 12 - 2 * 6 - 2, 0xFFFF, true},
      {"block size", good.size() - 4 - 12, 0x7FFFFFFF},
      {"block size without a signature", good.size() - 4 - 12, 6},
  };
  for (const auto& c : cases) {
    auto bad = good;
    if (c.sixteen) {
      bad[c.at] = static_cast<uint8_t>(c.value);
      bad[c.at + 1] = static_cast<uint8_t>(c.value >> 8);
    } else {
      poke32(bad, c.at, c.value);
    }
    EXPECT_FALSE(ShellLink::parse(bad).ok()) << c.what;
  }
  // Offsets inside the link information that point past it.
  for (std::size_t field : {16u, 24u}) {
    auto bad = good;
    poke32(bad, info + field, 0x10000);
    auto link = ShellLink::parse(bad);
    ASSERT_TRUE(link.ok());
    EXPECT_FALSE(link->target_path().ok()) << field;
  }
  // A path without its terminating NUL.
  auto bad = good;
  // Only the low two bytes of the size are read, which is enough for this small link information.
  uint32_t info_size = bad[info] | (bad[info + 1] << 8);
  bad[info + info_size - 1] = 'x';  // the suffix's NUL, the last byte
  EXPECT_FALSE(ShellLink::parse(bad)->target_path().ok());
}

// Each store is one app model storage holding value 5 "old", altered in one way. Offset 24 is the
// first value's size field, after the storage's 4-byte size, 4-byte version and 16-byte format id.
TEST(ShellLinkTest, AMalformedPropertyStoreIsAnErrorAndLeftAlone) {
  auto key = shell_link::app_user_model_id_key();
  auto fmt = test::app_model_format_id();
  auto good = test::store({test::storage(fmt, {test::lpwstr(5, u"old")})});
  std::vector<std::vector<uint8_t>> stores;
  auto s = good;
  poke32(s, 0, 0x1000);  // storage size past the block
  stores.push_back(s);
  s = good;
  poke32(s, 0, 8);  // storage size below its header
  stores.push_back(s);
  s = good;
  s[4] = 0x32;  // version
  stores.push_back(s);
  s = good;
  poke32(s, 24, 0x500);  // value size past the storage
  stores.push_back(s);
  s = good;
  s.resize(s.size() - 4);  // no terminator
  stores.push_back(s);
  for (const auto& store : stores) {
    LnkSpec spec = typical();
    spec.property_store = store;
    auto bytes = test::build_lnk(spec);
    ShellLink link = parsed(bytes);
    // Both reading and writing fail, and the refused write leaves the link's bytes exactly as
    // parsed.
    EXPECT_FALSE(link.property(key).ok());
    EXPECT_FALSE(link.set_property_text(key, kAppId).ok());
    EXPECT_EQ(link.serialize(), bytes);
  }
}

TEST(ShellLinkTest, AStringLengthPastItsValueHasNoText) {
  auto value = test::lpwstr(5, u"abc");
  // A serialised value has a 4-byte size, a 4-byte id, one reserved byte and a 4-byte type, so
  // from offset 13 the data is the string's length field followed by its characters; 0x1F is the
  // LPWSTR type.
  shell_link::PropertyValue v{0x1F, std::vector<uint8_t>(value.begin() + 13, value.end())};
  EXPECT_EQ(shell_link::property_text(v), u"abc");
  // A length larger than the data gives no text instead of reading past the end.
  poke32(v.data, 0, 0x7FFFFFFF);
  EXPECT_EQ(shell_link::property_text(v), std::nullopt);
  // Two bytes cannot hold even the 4-byte length field.
  v.data.resize(2);
  EXPECT_EQ(shell_link::property_text(v), std::nullopt);
}

}  // namespace
}  // namespace velmora
