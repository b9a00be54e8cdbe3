// Windows shell-link (.lnk) files: read the target path, the icon location and the property store, change the
// icon location and a text property, and write the file back with every other part kept byte for byte.
// The format is the published shell-link binary file format; the property store inside it is the serialized
// property storage format. Malformed input gives an Error, never a read outside the data.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result/result.hpp"

namespace velmora::shell_link {

// A GUID in its on-disk byte order (the first three fields little-endian).
struct Guid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Guid&) const = default;
};
Guid make_guid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4);

struct PropertyKey {
  Guid format_id;
  uint32_t id = 0;
};

// System.AppUserModel.ID: {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5.
PropertyKey app_user_model_id_key();

inline constexpr uint16_t kVtLpwstr = 0x001F;

// A property's typed value: its type and the bytes that follow the type and its padding, as stored.
struct PropertyValue {
  uint16_t type = 0;
  std::vector<uint8_t> data;
};

// The text of a VT_LPWSTR value, up to its first NUL; none for any other type or for malformed data.
std::optional<std::u16string> property_text(const PropertyValue& value);

struct IconLocation {
  std::u16string path;  // empty: the link shows its target's icon
  int32_t index = 0;
};

// Files larger than this are not read as shell links.
inline constexpr std::uintmax_t kMaxLinkFileSize = 4 * 1024 * 1024;

class ShellLink {
 public:
  static Result<ShellLink> parse(std::span<const uint8_t> bytes);
  std::vector<uint8_t> serialize() const;

  // The target's path from the link information: the local base path and the common suffix, or the network
  // share's name and the suffix. An Error when the link has no link information or it cannot be read.
  Result<std::u16string> target_path() const;

  // The icon location string (or, without one, the expandable icon location), with the header's index.
  IconLocation icon_location() const;
  // Sets the icon location string and index; drops an expandable icon location. An Error when the path does
  // not fit the link's string form (over 65535 units, or non-ASCII in a link without Unicode strings).
  Result<void> set_icon_location(std::u16string_view path, int32_t index);

  // The property's value in the link's property store; none when the link has no such property. An Error
  // when the property store is malformed.
  Result<std::optional<PropertyValue>> property(const PropertyKey& key) const;
  // Sets the property to a VT_LPWSTR text, adding the store, the storage or the value where missing. An
  // Error when the property store is malformed (it is then left as it is).
  Result<void> set_property_text(const PropertyKey& key, std::u16string_view text);

 private:
  std::array<uint8_t, 76> header_{};
  std::vector<uint8_t> id_list_;                                // with its size field; empty when absent
  std::vector<uint8_t> link_info_;                              // empty when absent
  std::array<std::optional<std::vector<uint8_t>>, 5> strings_;  // with their count fields
  std::vector<std::vector<uint8_t>> blocks_;                    // extra data blocks, whole
  std::vector<uint8_t> tail_;                                   // the terminal block and whatever follows it

  uint32_t flags() const;
  void set_flags(uint32_t flags);
  bool unicode() const;
};

// Reads a shell-link file. The file is opened for reading and writing (a file that cannot be written is an
// Error); anything but a regular file, or a file over kMaxLinkFileSize, is an Error.
Result<ShellLink> load_file(const std::filesystem::path& path);
// Writes the link to the file at path (through a symbolic link to its target), replacing it whole: the old
// file stays as it was until the new one is complete and synced, and stays so when the write fails.
Result<void> save_file(const std::filesystem::path& path, const ShellLink& link);

}  // namespace velmora::shell_link
