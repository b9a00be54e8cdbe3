// The updater service: reads the release manifest, picks this platform's package, downloads it and checks its
// minisign signature against the configured public key. Installing is install_*'s business; the descriptor
// carries what it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/types.hpp"
#include "support/result/result.hpp"
#include "support/semver/semver.hpp"

namespace velmora {

class Backend;

struct UpdateDescriptor {
  std::string version;          // the manifest's version in normal form (leading "v" removed)
  std::string current_version;  // the running version
  std::string download_url;     // the chosen platform entry's package address
  std::string signature;        // its signature text (base64 of a minisign signature file)
  std::string pubkey;           // the configured public key (base64 of a minisign public key file)
  std::string install_mode;     // e.g. "passive"
  std::string notes;
  std::string pub_date;
  std::vector<std::string> launch_args;  // the arguments the program was started with
};

// What this build is, as the manifest's platform keys and the endpoint's placeholders name it.
inline constexpr std::string_view kUpdateTarget = "windows";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdateBundleType = "nsis";
// The updater's own user-agent text.
inline constexpr std::string_view kUpdaterUserAgent = "velmora-updater/1.0";
// The most bytes taken for a manifest and for a package, counted after any content encoding is undone.
inline constexpr std::uint64_t kManifestMaxBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kPackageMaxBytes = std::uint64_t{1} << 30;
// A manifest (at most a mebibyte) comes whole within this time, or the check fails: a host that trickles it
// must not hold the one check slot.
inline constexpr std::chrono::milliseconds kManifestTimeLimit{120'000};
// A package moves at least this many bytes a second over each low-speed window (the request's default, a
// minute), which any working connection clears; a slower one fails the download.
inline constexpr long kPackageLowSpeedBytes = 1024;

// An updater built from the service's settings.
struct Updater {
  std::vector<std::string> endpoints;  // manifest address templates, tried in order
  std::string pubkey;
  std::string install_mode = "passive";
  semver::Version current_version;
};

// Reads the settings {"endpoints": [https URL template, ...], "pubkey": text, "windows": {"installMode":
// text}}. An Error when a required setting is missing or of the wrong type, or an endpoint is not an https
// URL. [any]
Result<Updater> updater_from_config(const json& settings, const semver::Version& current_version);

// The manifest address of an endpoint template, its placeholders ({{current_version}}, {{target}}, {{arch}},
// {{bundle_type}}) filled; none when the result is not a URL. [any]
std::optional<std::string> updater_manifest_url(const std::string& endpoint_template,
                                                const semver::Version& current_version);

// Fetches and reads the release manifest. None: the host has no update (status 204) or the release is not
// newer than the running version. An Error: no answer, another status, a body over kManifestMaxBytes, a
// manifest that is not valid, or no entry for this platform. Blocks on the network. [any, not main]
Result<std::optional<UpdateDescriptor>> updater_check(Backend& backend, const Updater& updater);

// Downloads the release's package whole (at most kPackageMaxBytes) and verifies it (updater_verify). Blocks
// on the network. [any, not main]
Result<std::vector<uint8_t>> updater_download(Backend& backend, const UpdateDescriptor& update);

// Checks a downloaded package against the descriptor's signature and public key: the key ids match, both
// minisign signatures verify, and a "version:" part of the trusted comment names the release's version. [any]
Result<void> updater_verify(const UpdateDescriptor& update, std::span<const uint8_t> bytes);

// The check a downloaded package passes again right before it is installed; the program uses updater_verify.
using PackageVerifier =
    std::function<Result<void>(const UpdateDescriptor& update, std::span<const uint8_t> bytes)>;

}  // namespace velmora
