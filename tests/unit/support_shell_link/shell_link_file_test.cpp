/*
 * Exercises shell_link::load_file and save_file on real files in a per-process temporary folder.
 * Each test writes a link made by test::build_lnk, loads it, changes the icon and saves it. It
 * then checks the bytes on disk, the file mode and saving through a symbolic link. The last test
 * lists the kinds of file that load_file turns down.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/shell_link/shell_link.hpp"
#include "support_shell_link/lnk_builder.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class ShellLinkFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and remove_all first clears a folder
    // that an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("velmora-lnk-file-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    test::LnkSpec spec;
    spec.target = u"C:\\a.exe";
    bytes_ = test::build_lnk(spec);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::vector<uint8_t> bytes_;
};

TEST_F(ShellLinkFileTest, SaveReplacesTheFileAndKeepsItsPermissions) {
  auto path = dir_ / "a.lnk";
  test::write_bytes(path.string(), bytes_);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto link = shell_link::load_file(path);
  ASSERT_TRUE(link.ok()) << link.error().message;
  ASSERT_TRUE(link->set_icon_location(u"C:\\a.exe", 0).ok());
  ASSERT_TRUE(shell_link::save_file(path, *link).ok());
  EXPECT_EQ(test::read_bytes(path.string()), link->serialize());
  // Masking with perms::all keeps only the permission bits, here owner read/write and group read,
  // which the save must leave as they were.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no file left behind
}

TEST_F(ShellLinkFileTest, SaveWritesThroughASymbolicLink) {
  fs::create_directories(dir_ / "real");
  auto real = dir_ / "real" / "a.lnk";
  test::write_bytes(real.string(), bytes_);
  fs::create_symlink(real, dir_ / "alias.lnk");
  auto link = shell_link::load_file(dir_ / "alias.lnk");
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(link->set_icon_location(u"C:\\a.exe", 0).ok());
  ASSERT_TRUE(shell_link::save_file(dir_ / "alias.lnk", *link).ok());
  // After the save the alias must still be a symbolic link, and the new bytes must be in the real
  // file it points to.
  EXPECT_TRUE(fs::is_symlink(dir_ / "alias.lnk"));
  EXPECT_EQ(test::read_bytes(real.string()), link->serialize());
}

TEST_F(ShellLinkFileTest, LoadRefusesWhatIsNotASmallRegularFile) {
  fs::create_directories(dir_ / "folder.lnk");
  EXPECT_FALSE(shell_link::load_file(dir_ / "folder.lnk").ok());
  // Opening a FIFO for reading waits for a writer, so this case also shows that load_file refuses
  // it without hanging.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.lnk").c_str(), 0600), 0);
  EXPECT_FALSE(shell_link::load_file(dir_ / "pipe.lnk").ok());  // and does not block
  EXPECT_FALSE(shell_link::load_file(dir_ / "missing.lnk").ok());
  auto big = bytes_;
  // One byte over kMaxLinkFileSize is enough to be refused; resize pads the valid link with zero
  // bytes.
  big.resize(shell_link::kMaxLinkFileSize + 1);
  test::write_bytes((dir_ / "big.lnk").string(), big);
  EXPECT_FALSE(shell_link::load_file(dir_ / "big.lnk").ok());
  test::write_bytes((dir_ / "text.lnk").string(), {'h', 'e', 'l', 'l', 'o'});
  EXPECT_FALSE(shell_link::load_file(dir_ / "text.lnk").ok());
}

}  // namespace
}  // namespace velmora
