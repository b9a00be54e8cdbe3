// The updater service's update descriptor: what a release manifest offered, and what installing needs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/types.hpp"

namespace velmora {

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

// Checks a downloaded package against the descriptor's signature and public key: the rules of a release
// check, applied again before installation. [any]
Result<void> updater_verify(const UpdateDescriptor& update, std::span<const uint8_t> bytes);

}  // namespace velmora
