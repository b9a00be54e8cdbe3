/*
 * Turns a verified update package into a running installer. package_kind sorts a package by its
 * first bytes, installer_from_package takes either the package itself or the first executable or
 * MSI file inside a ZIP archive, and installer_command builds the passive command line for either
 * kind. updater_install runs these steps in order: it rejects other install modes, writes the
 * installer into a fresh private temporary folder, runs the caller's clean-up, starts the
 * installer and ends the process. It removes the folder again whenever a step after the folder's
 * creation fails.
 */
#include "platform/updater_install.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace velmora {

namespace {

// An executable begins with the two letters MZ.
constexpr std::array<uint8_t, 2> kExecutableMagic = {'M', 'Z'};
// The OLE compound file signature that every MSI package starts with.
constexpr std::array<uint8_t, 8> kMsiMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// A ZIP archive starts with a local entry header, or with its end record when it holds no entries.
// Both are accepted, so an empty archive is still recognised and then reported as holding no
// installer.
constexpr std::array<uint8_t, 4> kZipEntryMagic = {'P', 'K', 0x03, 0x04};
constexpr std::array<uint8_t, 4> kZipEmptyMagic = {'P', 'K', 0x05, 0x06};

template <std::size_t N>
bool starts_with(std::span<const uint8_t> bytes, const std::array<uint8_t, N>& magic) {
  // Input that is too short is no match rather than a read past the end; a one-byte package, for
  // example, matches none of the signatures.
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// zip_discard closes the read-only archive without writing anything back and frees it together
// with its source.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Reads one entry whole into a buffer of its recorded size, calling zip_fread until that count is
// reached because one call may return fewer bytes. A zero-byte read before then means the data
// ends short, and that is an error rather than a zero-padded result.
Result<Bytes> read_entry(zip_t* archive, zip_uint64_t index, zip_uint64_t size) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file)
    return make_error(std::string("cannot open a file of the ZIP archive: ") + zip_strerror(archive));
  Bytes bytes(static_cast<std::size_t>(size));
  zip_uint64_t done = 0;
  while (done < size) {
    zip_int64_t n = zip_fread(file.get(), bytes.data() + done, size - done);
    if (n < 0)
      return make_error(std::string("cannot read the ZIP archive: ") + zip_file_strerror(file.get()));
    if (n == 0) return make_error("a file of the ZIP archive is shorter than its recorded size");
    done += static_cast<zip_uint64_t>(n);
  }
  return bytes;
}

Result<Installer> installer_from_zip(std::span<const uint8_t> package) {
  zip_error_t error;
  zip_error_init(&error);
  // The buffer source borrows the package bytes (its free flag is 0), so the span must outlive the
  // archive, which it does within this call.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (source == nullptr) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error("cannot read the ZIP archive: " + message);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // When opening fails, the archive has not taken the source, so it is freed here; once the
    // archive is open it owns the source and ZipCloser frees both.
    zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error("cannot read the ZIP archive: " + message);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // Entries are tried in index order and the first executable or MSI wins. Entries that cannot be
  // stat'd, folders, empty entries and entries without a known size are passed over, and a nested
  // ZIP or unknown file is skipped, but any read failure ends the search with an error.
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) continue;
    const std::string_view name = (stat.valid & ZIP_STAT_NAME) && stat.name ? stat.name : "";
    if (!name.empty() && name.back() == '/') continue;  // a folder
    if (!(stat.valid & ZIP_STAT_SIZE) || stat.size == 0) continue;
    // The entry is read whole before its kind is known, because package_kind needs its first
    // bytes.
    auto bytes = read_entry(archive.get(), index, stat.size);
    if (!bytes) return bytes.error();
    switch (package_kind(*bytes)) {
      case PackageKind::Executable:
        return Installer{InstallerKind::Nsis, std::move(bytes).value()};
      case PackageKind::Msi:
        return Installer{InstallerKind::Msi, std::move(bytes).value()};
      case PackageKind::Zip:
      case PackageKind::Unknown:
        break;
    }
  }
  return make_error("the ZIP archive holds no installer");
}

// Quotes one argument for a Windows command line, so that the program reads it back whole.
std::string quote_argument(const std::string& arg) {
  // An argument with no blank, tab, newline, vertical tab or quote goes through unchanged. An
  // empty one falls through and becomes "" so that it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they precede a quote. Before
  // a quote each one is doubled and one more escapes the quote, so a"b becomes "a\"b"; elsewhere
  // they stay as they are.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// Writes two lowercase hex digits per byte, high half first, so eight random bytes give a
// sixteen-character name.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// A folder of its own under the system's temporary folder, readable by this user alone.
Result<std::filesystem::path> make_install_folder(Backend& backend) {
  auto temp = backend.known_folder(KnownFolder::Temp);
  if (!temp) return make_error("no temporary folder: " + temp.error().message);
  std::array<uint8_t, 8> random{};
  if (auto filled = backend.os_random(random); !filled) return filled.error();
  std::filesystem::path folder = *temp / ("update-" + hex(random));
  std::error_code ec;
  // create_directory returns false without an error code when the folder already exists, so that
  // case gets its own message instead of ec's.
  if (!std::filesystem::create_directory(folder, ec)) {
    return make_error("cannot create " + folder.string() + ": " + (ec ? ec.message() : "it exists already"));
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  return folder;
}

Result<void> write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // The "x" mode makes the open fail when the file already exists, so a file placed there
  // beforehand is never written through.
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (file == nullptr) return make_error("cannot create " + path.string());
  // The file is closed whether or not the write succeeded. A failed close also counts as a failed
  // write, since buffered data may not have reached the file.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return make_error("cannot write " + path.string());
  return {};
}

}  // namespace

PackageKind package_kind(std::span<const uint8_t> bytes) {
  if (starts_with(bytes, kExecutableMagic)) return PackageKind::Executable;
  if (starts_with(bytes, kMsiMagic)) return PackageKind::Msi;
  if (starts_with(bytes, kZipEntryMagic) || starts_with(bytes, kZipEmptyMagic)) return PackageKind::Zip;
  return PackageKind::Unknown;
}

Result<Installer> installer_from_package(std::span<const uint8_t> package) {
  switch (package_kind(package)) {
    case PackageKind::Executable:
      // The package is copied because the Installer owns its bytes, while the caller's span only
      // borrows them.
      return Installer{InstallerKind::Nsis, Bytes(package.begin(), package.end())};
    case PackageKind::Msi:
      return Installer{InstallerKind::Msi, Bytes(package.begin(), package.end())};
    case PackageKind::Zip:
      return installer_from_zip(package);
    case PackageKind::Unknown:
      break;
  }
  return make_error("the package is neither an installer nor a ZIP archive");
}

std::string msi_launch_app_args(const std::vector<std::string>& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += quote_argument(args[i]);
  }
  // Every quote in the joined text is doubled and the whole is wrapped in quotes. The arguments "a
  // b" and "c" join as "a b" c and come out as """a b"" c".
  std::string value = "\"";
  for (char c : joined) {
    if (c == '"') value.push_back('"');
    value.push_back(c);
  }
  value.push_back('"');
  return value;
}

ProcessSpec installer_command(InstallerKind kind, const std::string& installer_path,
                              const std::vector<std::string>& launch_args,
                              const std::optional<std::string>& system_root) {
  ProcessSpec spec;
  switch (kind) {
    case InstallerKind::Nsis:
      spec.program = installer_path;
      // The program's launch arguments follow /ARGS unchanged, each as its own argument, after the
      // installer's fixed switches.
      spec.args = {"/P", "/UPDATE", "/R", "/ARGS"};
      spec.args.insert(spec.args.end(), launch_args.begin(), launch_args.end());
      break;
    case InstallerKind::Msi:
      // When SYSTEMROOT is known, msiexec is named by its full path under System32; otherwise the
      // bare name is left to the system's program search.
      spec.program = system_root ? *system_root + "\\System32\\msiexec.exe" : "msiexec.exe";
      spec.args = {"/i",
                   installer_path,
                   "/passive",
                   "/promptrestart",
                   "AUTOLAUNCHAPP=True",
                   "LAUNCHAPPARGS=" + msi_launch_app_args(launch_args)};
      break;
  }
  return spec;
}

Error updater_install(Backend& backend, const UpdateDescriptor& update, std::span<const uint8_t> bytes,
                      const std::function<void()>& before_exit) {
  // An empty install mode counts as passive, the only mode these commands are built for.
  if (!update.install_mode.empty() && update.install_mode != "passive") {
    return make_error("the install mode `" + update.install_mode + "` is not supported");
  }
  auto installer = installer_from_package(bytes);
  if (!installer) return installer.error();
  auto folder = make_install_folder(backend);
  if (!folder) return folder.error();
  // Removes the folder and everything in it. Errors are swallowed because this runs only on paths
  // that already return an error.
  auto discard = [&] {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
  };
  const std::filesystem::path file =
      *folder / (installer->kind == InstallerKind::Nsis ? "update-setup.exe" : "update-setup.msi");
  if (auto written = write_new_file(file, installer->bytes); !written) {
    discard();
    return written.error();
  }
  // The in-memory copy is released once the installer is on disk, so the bytes are not held while
  // the process runs on to its exit.
  installer->bytes = {};

  // before_exit runs before the installer is started, so it has already run even when starting
  // then fails.
  if (before_exit) before_exit();
  auto started = backend.start_installer(
      installer_command(installer->kind, file.string(), update.launch_args, backend.env_var("SYSTEMROOT")));
  if (!started) {
    discard();
    return started.error();
  }
  // On success the folder stays, because the installer is running from the file in it.
  backend.process_exit(0);
  std::abort();  // process_exit does not return
}

}  // namespace velmora
