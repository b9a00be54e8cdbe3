// Small shell-link files built by hand for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct LnkSpec {
  std::u16string target;                        // the link information's local base path
  std::u16string suffix;                        // its common path suffix
  bool unicode_info = false;                    // also write the Unicode forms of both
  std::optional<std::u16string> network_share;  // a network link instead of a local path
  bool link_info = true;
  bool id_list = true;
  bool unicode_strings = true;
  std::optional<std::u16string> name;
  std::optional<std::u16string> working_dir;
  std::optional<std::u16string> arguments;
  std::optional<std::u16string> icon_location;
  int32_t icon_index = 0;
  std::optional<std::u16string> exp_icon;    // an expandable icon location block
  std::vector<std::vector<uint8_t>> blocks;  // further extra data blocks, whole, before the store
  std::optional<std::vector<uint8_t>>
      property_store;  // the property store block's content after its signature
  bool terminal = true;
  std::vector<uint8_t> trailing;  // bytes after the terminal block
};

std::vector<uint8_t> build_lnk(const LnkSpec& spec);

// One serialized property storage with the given format id (16 bytes, on-disk order) and values.
std::vector<uint8_t> storage(const std::vector<uint8_t>& format_id,
                             const std::vector<std::vector<uint8_t>>& values);
// An integer-named VT_LPWSTR value.
std::vector<uint8_t> lpwstr(uint32_t id, const std::u16string& text);
// An integer-named VT_UI4 value.
std::vector<uint8_t> ui4(uint32_t id, uint32_t value);
// A property store's content: the storages and the terminator.
std::vector<uint8_t> store(const std::vector<std::vector<uint8_t>>& storages);
// An opaque extra data block of the given signature and total size (at least 8).
std::vector<uint8_t> opaque_block(uint32_t signature, uint32_t size, uint8_t fill);

// The format id of System.AppUserModel.ID's storage, on-disk order.
std::vector<uint8_t> app_model_format_id();

// The output of lnkinfo on the file, or none when it fails.
std::optional<std::string> lnkinfo(const std::string& path);

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace velmora::test
