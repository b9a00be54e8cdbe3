/*
 * Checks how an update package is recognised and turned into an installer, how the installer's
 * command line is built, and how updater_install runs that whole path against the in-memory
 * backend. package_kind looks only at leading bytes. installer_from_package keeps an executable or
 * MSI as it is, or takes the first installer found by content inside a ZIP archive.
 * installer_command then turns the kind and the written path into a ProcessSpec. Two local helpers
 * read an MSI property back and split it into arguments, so the tests can prove that launch
 * arguments survive both layers of quoting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "platform/memory/memory_backend.hpp"
#include "platform/updater_install.hpp"

namespace velmora {
namespace {

using testing::bytes_of;
using testing::exe_package;
using testing::msi_package;
using testing::zip_package;

// ---- Recognising a package

TEST(PackageKind, IsReadFromTheFirstBytes) {
  // Each case pairs raw leading bytes with the kind they must give. Only a signature at offset
  // zero counts, so a leading space, lower case or a signature one byte short all give Unknown.
  struct Case {
    std::string bytes;
    PackageKind kind;
  };
  // Strings holding NUL bytes are built with an explicit length, or they would stop at the first
  // zero. The ELF case is split into two literals so the hex escape does not take the following E
  // and F as more hex digits.
  const std::vector<Case> cases = {
      {"MZ", PackageKind::Executable},
      {"MZ\x90\x00 rest", PackageKind::Executable},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), PackageKind::Msi},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 more", 13), PackageKind::Msi},
      {"PK\x03\x04rest", PackageKind::Zip},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), PackageKind::Zip},
      {"", PackageKind::Unknown},
      {"M", PackageKind::Unknown},
      {"mz lower case", PackageKind::Unknown},
      {" MZ", PackageKind::Unknown},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), PackageKind::Unknown},  // one byte short
      {"PK\x03", PackageKind::Unknown},
      {"PK\x01\x02", PackageKind::Unknown},
      {"\x7f"
       "ELF",
       PackageKind::Unknown},
      {"#!/bin/sh\n", PackageKind::Unknown},
  };
  for (const auto& c : cases) {
    // PrintToString shows the bytes of the failing case, because the non-printable ones cannot be
    // told from the expected kind alone.
    EXPECT_EQ(package_kind(bytes_of(c.bytes)), c.kind) << ::testing::PrintToString(c.bytes);
  }
}

// An executable or MSI package is returned byte for byte as its own installer, and an executable
// is given the NSIS kind.
TEST(InstallerFromPackage, AnInstallerIsItsOwnInstaller) {
  auto exe = installer_from_package(exe_package());
  ASSERT_TRUE(exe.ok()) << exe.error().message;
  EXPECT_EQ(exe->kind, InstallerKind::Nsis);
  EXPECT_EQ(exe->bytes, exe_package());
  auto msi = installer_from_package(msi_package());
  ASSERT_TRUE(msi.ok()) << msi.error().message;
  EXPECT_EQ(msi->kind, InstallerKind::Msi);
  EXPECT_EQ(msi->bytes, msi_package());
}

// Entries are searched in archive order and judged by their bytes alone. A folder, a text that
// merely mentions MZ and an empty .exe are all passed over, and a file named setup.bin still
// counts when it starts like an executable.
TEST(InstallerFromPackage, AZipArchiveGivesItsFirstInstallerByContent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> entries;
    InstallerKind kind;
    Bytes installer;
  };
  // In "the first of two" the MSI comes before the executable and wins, so no kind is preferred
  // over another.
  const std::vector<Case> cases = {
      {"exe alone", {{"Velmora_1.0.8_x64-setup.exe", exe_package()}}, InstallerKind::Nsis, exe_package()},
      {"msi alone", {{"Velmora_1.0.8_x64.msi", msi_package()}}, InstallerKind::Msi, msi_package()},
      {"after a folder, a text and an empty file",
       {{"docs/", {}},
        {"docs/readme.txt", bytes_of("read me: MZ is not at the start")},
        {"empty.exe", {}},
        {"bin/setup.msi", msi_package()}},
       InstallerKind::Msi,
       msi_package()},
      {"the first of two",
       {{"a.msi", msi_package()}, {"b.exe", exe_package()}},
       InstallerKind::Msi,
       msi_package()},
      {"named by content, not by name", {{"setup.bin", exe_package()}}, InstallerKind::Nsis, exe_package()},
  };
  for (const auto& c : cases) {
    auto installer = installer_from_package(zip_package(c.entries));
    ASSERT_TRUE(installer.ok()) << c.name << ": " << installer.error().message;
    EXPECT_EQ(installer->kind, c.kind) << c.name;
    EXPECT_EQ(installer->bytes, c.installer) << c.name;
  }
}

// A name such as setup.exe does not make an entry an installer, and a ZIP inside the ZIP is not
// opened, so both give the no-installer reason. Only an empty or non-ZIP package gives the neither
// reason.
TEST(InstallerFromPackage, PackagesWithoutAnInstallerAreRefused) {
  struct Case {
    const char* name;
    Bytes package;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty package", {}, "the package is neither an installer nor a ZIP archive"},
      {"a script", bytes_of("#!/bin/sh\necho hi\n"), "the package is neither an installer nor a ZIP archive"},
      {"ZIP of texts",
       zip_package({{"readme.txt", bytes_of("hello")}, {"setup.exe", bytes_of("not really")}}),
       "the ZIP archive holds no installer"},
      {"ZIP of a ZIP with an installer",
       zip_package({{"inner.zip", zip_package({{"s.exe", exe_package()}})}}),
       "the ZIP archive holds no installer"},
      {"empty ZIP", bytes_of(std::string("PK\x05\x06", 4) + std::string(18, '\0')),
       "the ZIP archive holds no installer"},
  };
  for (const auto& c : cases) {
    auto installer = installer_from_package(c.package);
    ASSERT_FALSE(installer.ok()) << c.name;
    EXPECT_EQ(installer.error().message, c.reason) << c.name;
  }
}

// The first 30 bytes of a real archive end before its central directory. Both damaged inputs must
// fail with a message that begins with the fixed prefix, while the detail after it may vary.
TEST(InstallerFromPackage, ADamagedZipArchiveIsRefused) {
  Bytes zip = zip_package({{"setup.exe", exe_package()}});
  // Cut before the central directory; then a bare local-header signature with nothing after it.
  for (Bytes damaged : {Bytes(zip.begin(), zip.begin() + 30), bytes_of("PK\x03\x04 garbage")}) {
    auto installer = installer_from_package(damaged);
    ASSERT_FALSE(installer.ok());
    // rfind with a start position of 0 can only match at the front, so comparing its result with 0
    // is a starts-with test.
    EXPECT_EQ(installer.error().message.rfind("cannot read the ZIP archive", 0), 0u)
        << installer.error().message;
  }
}

// ---- The installer's command line

TEST(InstallerCommand, NsisGetsThePassiveUpdateSwitchesAndTheProgramsArguments) {
  // The launch arguments are separate vector elements and come back unchanged after the four fixed
  // switches, even when one holds a space, is empty or contains a quote. No quoting happens at
  // this level.
  struct Case {
    std::vector<std::string> launch;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{}, {"/P", "/UPDATE", "/R", "/ARGS"}},
      {{"--minimized"}, {"/P", "/UPDATE", "/R", "/ARGS", "--minimized"}},
      {{"a b", "", "x\"y"}, {"/P", "/UPDATE", "/R", "/ARGS", "a b", "", "x\"y"}},
  };
  for (const auto& c : cases) {
    auto spec = installer_command(InstallerKind::Nsis, "C:\\Temp\\update-1\\update-setup.exe", c.launch,
                                  std::string("C:\\Windows"));
    // The third field is no_window, and it stays false for an NSIS installer.
    EXPECT_EQ(spec, (ProcessSpec{"C:\\Temp\\update-1\\update-setup.exe", c.args, false}));
  }
}

// With a system root, the program is that root joined with System32\msiexec.exe; without one it is
// the bare name. The launch arguments reach msiexec only through the quoted LAUNCHAPPARGS
// property.
TEST(InstallerCommand, MsiRunsMsiexecFromSystemRootOrByName) {
  const std::string path = "C:\\Temp\\update-1\\update-setup.msi";
  EXPECT_EQ(installer_command(InstallerKind::Msi, path, {"--minimized"}, std::string("C:\\Windows")),
            (ProcessSpec{"C:\\Windows\\System32\\msiexec.exe",
                         {"/i", path, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                          "LAUNCHAPPARGS=\"--minimized\""},
                         false}));
  EXPECT_EQ(
      installer_command(InstallerKind::Msi, path, {}, std::nullopt),
      (ProcessSpec{"msiexec.exe",
                   {"/i", path, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""},
                   false}));
}

TEST(MsiLaunchAppArgs, PlainArgumentsAreJoinedBySpacesInsideQuotes) {
  EXPECT_EQ(msi_launch_app_args({}), "\"\"");
  EXPECT_EQ(msi_launch_app_args({"--minimized"}), "\"--minimized\"");
  EXPECT_EQ(msi_launch_app_args({"--a", "b", "velmora://open"}), "\"--a b velmora://open\"");
  // An argument with a space is first wrapped in quotes for the program's command line, and then
  // each quote is doubled inside the property's own quotes. So a b becomes "a b" and then """a
  // b""".
  EXPECT_EQ(msi_launch_app_args({"a b"}), "\"\"\"a b\"\"\"");
}

// Reads a quoted MSI property value back: "" inside stands for one quote; a lone quote would end the value.
std::optional<std::string> msi_property_value(const std::string& text) {
  // Text shorter than two characters, or without a quote at both ends, is not a quoted property
  // value.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  // The doubled-quote check looks one character further than the loop bound, so the closing quote
  // can never be taken as the second half of a pair. For """a b""" the inner text is read back as
  // "a b" with its quotes.
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] != '"') {
      out.push_back(text[i]);
    } else if (i + 2 < text.size() && text[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else {
      // A lone quote inside would end the property early, and the round-trip test counts that as a
      // failure.
      return std::nullopt;
    }
  }
  return out;
}

// Splits a command line as a Windows program's start-up code does (the published backslash and quote rules).
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  std::string current;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    // Outside quotes, spaces and tabs end the current argument, and a run of them produces no
    // empty arguments.
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) out.push_back(std::exchange(current, {}));
      in_arg = false;
      ++i;
      continue;
    }
    // Any other character, an opening quote included, starts an argument. This is how a bare ""
    // yields one empty argument.
    in_arg = true;
    if (c == '\\') {
      // Backslashes are counted as a run because their meaning depends on what follows. Three
      // backslashes and then a quote give one backslash and a literal quote, while backslashes not
      // before a quote stay as they are.
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        current.append(n / 2, '\\');
        // With an even count the quote is left in place for the next pass, where it toggles
        // quoting instead of being kept.
        if (n % 2 == 1) current.push_back('"'), ++i;
      } else {
        current.append(n, '\\');
      }
    } else if (c == '"') {
      quoted = !quoted;
      ++i;
    } else {
      current.push_back(c);
      ++i;
    }
  }
  // The last argument has no space after it to end it, so it is pushed here, including an empty
  // one opened by "".
  if (in_arg) out.push_back(current);
  return out;
}

// Each case is encoded as LAUNCHAPPARGS, read back as one MSI property, then split as the program
// would split it. Equality with the input proves that no argument was merged, split or lost, and
// that quotes, trailing backslashes and text shaped like switches or properties stay inside the
// single value.
TEST(MsiLaunchAppArgs, EveryArgumentComesBackWholeAndNoneEndsTheProperty) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--minimized"},
      {""},
      {"a b", "c"},
      {"tab\there"},
      {"C:\\My Files\\"},
      {"C:\\path\\no-space\\"},
      {"say \"hi\""},
      {"\\\"", "\\\\\""},
      {"x\" /qn EVIL=\"1"},
      {"\" AUTOLAUNCHAPP=False LAUNCHAPPARGS=\""},
      {"새 판", "velmora://open?a=1&b=2"},
  };
  for (const auto& args : cases) {
    const std::string value = msi_launch_app_args(args);
    auto line = msi_property_value(value);
    // If the encoded text cannot be read as one property, the split below would mean nothing, so
    // the case stops here.
    ASSERT_TRUE(line.has_value()) << value;
    EXPECT_EQ(split_command_line(*line), args) << value;
  }
}

// ---- Installing

class Install : public ::testing::Test {
 protected:
  // The in-memory backend records each platform operation in a log and can be told to fail a named
  // operation.
  memory::MemoryBackend backend;
  // The installer is expected in a subfolder of this directory, and tests inspect it after each
  // run.
  std::filesystem::path temp = backend.root() / "tmp";
  std::vector<std::string> steps;  // what happened, in order: "before_exit" and the backend's log

  // Installs and gives the error, or how the process ended.
  std::variant<Error, memory::ProcessEnded> install(const Bytes& package, std::string mode = "passive") {
    UpdateDescriptor update;
    update.version = "1.0.8";
    update.install_mode = std::move(mode);
    update.launch_args = {"--minimized"};
    // A normal return from updater_install is the error. A ProcessEnded thrown out of it is caught
    // and returned, so the test can go on after the updater ends the process. The callback writes
    // before_exit into the backend's own log, so its place in the order can be checked.
    try {
      return updater_install(backend, update, package, [this] { backend.note("before_exit"); });
    } catch (const memory::ProcessEnded& end) {
      return end;
    }
  }

  // Lists everything left under the temporary folder, so a failure case can require that nothing
  // remains.
  std::vector<std::filesystem::path> temp_files() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(temp)) files.push_back(e.path());
    return files;
  }
};

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ZIP holds a text before the executable, so the text must be skipped. The written file sits
// one folder below temp, has the .exe extension and holds the executable's bytes.
TEST_F(Install, AnExecutableIsWrittenCleanedUpForAndStartedAndTheProcessEndsWithZero) {
  auto outcome = install(zip_package({{"notes.txt", bytes_of("x")}, {"setup.exe", exe_package()}}));
  ASSERT_TRUE(std::holds_alternative<memory::ProcessEnded>(outcome)) << std::get<Error>(outcome).message;
  EXPECT_EQ(std::get<memory::ProcessEnded>(outcome).code, 0);
  EXPECT_FALSE(std::get<memory::ProcessEnded>(outcome).restarted);

  auto started = backend.installers();
  ASSERT_EQ(started.size(), 1u);
  const std::filesystem::path file = started[0].program;
  EXPECT_EQ(file.parent_path().parent_path(), temp);
  EXPECT_EQ(file.extension(), ".exe");
  EXPECT_EQ(read_file(file), exe_package());
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--minimized"}));
  EXPECT_FALSE(started[0].no_window);
  // The installer goes through start_installer, not the general process list, which stays empty.
  EXPECT_TRUE(backend.processes().empty());

  // The clean-up comes before the start, and the end right after it.
  auto log = backend.log();
  // Only the tail of the log is checked, so earlier entries such as the file writes are free to
  // change.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3], "before_exit");
  EXPECT_EQ(log[log.size() - 2].rfind("start_installer ", 0), 0u);
  EXPECT_EQ(log.back(), "process_exit 0");
}

TEST_F(Install, AnMsiPackageRunsThroughMsiexec) {
  // Setting SYSTEMROOT makes the command use the full msiexec path instead of the bare name.
  backend.set_env("SYSTEMROOT", "C:\\Windows");
  auto outcome = install(msi_package());
  ASSERT_TRUE(std::holds_alternative<memory::ProcessEnded>(outcome)) << std::get<Error>(outcome).message;
  auto started = backend.installers();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, "C:\\Windows\\System32\\msiexec.exe");
  // The second of the six arguments is the path after /i, so the written MSI is read back through
  // it.
  ASSERT_EQ(started[0].args.size(), 6u);
  EXPECT_EQ(std::filesystem::path(started[0].args[1]).extension(), ".msi");
  EXPECT_EQ(read_file(started[0].args[1]), msi_package());
}

// Each case fails at a different step. Only a failure of start_installer comes after the
// before-exit step, so that is the only case where the step has run. In no case may a file stay in
// temp or the process end.
TEST_F(Install, FailuresReturnLeaveNothingBehindAndDoNotEndTheProcess) {
  struct Case {
    const char* name;
    Bytes package;
    const char* failing_op;  // or ""
    const char* mode;
    bool cleaned_up;  // whether the before-exit step ran
  };
  // The basicUi case shows that a mode other than passive ends in an error with nothing left
  // behind.
  const std::vector<Case> cases = {
      {"unknown package", bytes_of("plain text"), "", "passive", false},
      {"ZIP without an installer", zip_package({{"a.txt", bytes_of("a")}}), "", "passive", false},
      {"no randomness for the folder", exe_package(), "os_random", "passive", false},
      {"another install mode", exe_package(), "", "basicUi", false},
      {"the shell cannot start it", exe_package(), "start_installer", "passive", true},
  };
  for (const auto& c : cases) {
    // Failures set by the previous case are cleared first, so each case fails only at the
    // operation it names.
    backend.clear_failures();
    if (*c.failing_op) backend.fail(c.failing_op);
    // The log keeps growing across the loop, so only entries after this mark belong to the current
    // case.
    const auto mark = backend.log().size();
    auto outcome = install(c.package, c.mode);
    EXPECT_TRUE(std::holds_alternative<Error>(outcome)) << c.name;
    EXPECT_TRUE(backend.installers().empty()) << c.name;
    EXPECT_EQ(temp_files(), std::vector<std::filesystem::path>{}) << c.name;
    auto log = backend.log();
    std::vector<std::string> since(log.begin() + static_cast<long>(mark), log.end());
    EXPECT_EQ(std::count(since.begin(), since.end(), "before_exit"), c.cleaned_up ? 1 : 0) << c.name;
    EXPECT_EQ(std::count(since.begin(), since.end(), "process_exit 0"), 0) << c.name;
  }
}

// With no temporary folder there is nowhere to write the installer, so the call fails before the
// before-exit step and nothing starts.
TEST_F(Install, WithoutATemporaryFolderNothingIsStarted) {
  backend.set_known_folder(KnownFolder::Temp, std::nullopt);
  auto outcome = install(exe_package());
  ASSERT_TRUE(std::holds_alternative<Error>(outcome));
  EXPECT_TRUE(backend.installers().empty());
  EXPECT_FALSE(backend.logged("before_exit"));
}

}  // namespace
}  // namespace velmora
