// Semantic versions (https://semver.org/spec/v2.0.0.html) with this program's order: major, minor and patch
// as numbers; a version without pre-release is greater than one with; pre-release and then build metadata are
// compared identifier by identifier (numbers below words, a prefix is smaller), no build metadata being the
// smallest. So 1.0.7+2 is newer than 1.0.7, unlike SemVer's own precedence, which ignores build metadata.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::semver {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  std::string to_string() const;
  bool operator==(const Version& other) const = default;
  std::strong_ordering operator<=>(const Version& other) const;
};

// Strict SemVer 2.0.0 text: no leading "v", no leading zeros in numbers, no empty identifiers.
std::optional<Version> parse(std::string_view text);
// As parse, after removing any number of leading "v" characters (how release manifests write versions).
std::optional<Version> parse_lenient(std::string_view text);

}  // namespace velmora::semver
