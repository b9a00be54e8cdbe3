// The updater's installation: recognising a downloaded package, finding its installer, the installer's
// command line in passive mode, and starting it in place of the running program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "platform/invoke.hpp"
#include "platform/updater.hpp"
#include "support/result/result.hpp"

namespace velmora {

// What a package is, by its first bytes.
enum class PackageKind { Unknown, Executable, Msi, Zip };
PackageKind package_kind(std::span<const uint8_t> bytes);

enum class InstallerKind { Nsis, Msi };
struct Installer {
  InstallerKind kind = InstallerKind::Nsis;
  Bytes bytes;
};

// The installer a package holds: the package itself when it is an executable or an MSI package, or the first
// file of a ZIP archive that is one of the two. An Error for any other package, or a ZIP archive without one.
Result<Installer> installer_from_package(std::span<const uint8_t> package);

// The value of the MSI property LAUNCHAPPARGS: the arguments joined by spaces inside double quotes. An
// argument with a blank or a quote is quoted for the program's command line; every quote in the value is
// doubled, as msiexec reads a quote inside a quoted property value.
std::string msi_launch_app_args(const std::vector<std::string>& args);

// The command that runs the installer file in passive mode, handing the program's arguments on to the
// program the installer starts again. system_root: the SYSTEMROOT environment variable, if set.
ProcessSpec installer_command(InstallerKind kind, const std::string& installer_path,
                              const std::vector<std::string>& launch_args,
                              const std::optional<std::string>& system_root);

// Installs the package: finds the installer, writes it to a fresh temporary folder, runs before_exit (the
// framework's clean-up before exit), starts the installer and ends the process with code 0. Returns only when
// something failed, with the reason; nothing is left in the temporary folder then. [main]
Error updater_install(Backend& backend, const UpdateDescriptor& update, std::span<const uint8_t> bytes,
                      const std::function<void()>& before_exit);

}  // namespace velmora
