/*
 * Reads, edits and writes shell link files while keeping unchanged bytes as they were.
 * ShellLink::parse copies the fixed header after checking its size and class id. It then slices
 * off the item id list, the link information, the counted strings selected by header flags, and
 * the size-prefixed extra data blocks. From a block size below 4 onward, everything is kept as the
 * tail. serialize concatenates the pieces in that order. Accessors read these slices. Setters
 * rewrite only header fields, the icon string, or one property store block, splicing new bytes
 * between untouched ranges located by parse_store and parse_values.
 */
#include "support/shell_link/shell_link.hpp"

#include <algorithm>

namespace velmora::shell_link {

namespace {

// The header's first field must equal this size (76 bytes), which is how parse recognises the
// format.
constexpr uint32_t kHeaderSize = 0x4C;
constexpr uint32_t kHasLinkTargetIdList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;
constexpr uint32_t kHasExpIcon = 0x4000;
// The string flags (name, relative path, working folder, arguments, icon location), in the file's order.
constexpr std::array<uint32_t, 5> kStringFlags = {0x4, 0x8, 0x10, 0x20, 0x40};
// The icon location's slot in kStringFlags and strings_. Its flag bit equals kHasIconLocation.
constexpr std::size_t kIconString = 4;

constexpr std::size_t kFlagsOffset = 0x14;
constexpr std::size_t kIconIndexOffset = 0x38;

constexpr uint32_t kIconEnvironmentBlock = 0xA0000007;
constexpr uint32_t kPropertyStoreBlock = 0xA0000009;
// 8 bytes of size and signature, then 260 single-byte characters and 520 bytes of UTF-16: 8 + 260
// + 520 = 788. icon_location reads the UTF-16 part at 8 + 260.
constexpr std::size_t kEnvironmentBlockSize = 0x314;

constexpr uint32_t kStorageVersion = 0x53505331;  // "1SPS"
constexpr std::size_t kStorageHeader = 24;        // size, version, format id
constexpr std::size_t kValueHeader = 9;           // size, id, reserved

// Little-endian, with no range check: each caller checks that the bytes exist first.
uint16_t get16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t get32(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place, little-endian. It is used on the header, on storages and on
// rebuilt blocks.
void set32(std::span<uint8_t> b, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The link's own class id, {00021401-0000-0000-C000-000000000046}.
Guid link_clsid() {
  // make_guid lays the first three fields out little-endian, so these bytes compare directly with
  // the header at offset 4.
  return make_guid(0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
}

// A NUL-terminated string of single bytes at `at` inside `b`, each byte taken as its Latin-1 character.
Result<std::u16string> ansi_string_at(std::span<const uint8_t> b, std::size_t at) {
  // Reading stops at the first NUL. Running off the end of b without one is an error rather than a
  // truncated string.
  if (at >= b.size()) return make_error("string offset past the end of its structure");
  std::u16string out;
  for (std::size_t i = at; i < b.size(); ++i) {
    if (b[i] == 0) return out;
    out.push_back(static_cast<char16_t>(b[i]));
  }
  return make_error("string without its terminating NUL");
}

// A NUL-terminated UTF-16 string at `at` inside `b`.
Result<std::u16string> unicode_string_at(std::span<const uint8_t> b, std::size_t at) {
  if (at >= b.size()) return make_error("string offset past the end of its structure");
  std::u16string out;
  // Reads whole 16-bit units only, so an odd final byte is never read.
  for (std::size_t i = at; i + 1 < b.size(); i += 2) {
    char16_t c = static_cast<char16_t>(get16(b, i));
    if (c == 0) return out;
    out.push_back(c);
  }
  return make_error("string without its terminating NUL");
}

// One serialized property storage inside a property store block.
struct Storage {
  std::size_t begin = 0;  // offset of its size field in the block
  std::size_t size = 0;
  Guid format_id;
};

// The layout of a property store block: its storages and where its terminator starts.
struct Store {
  std::vector<Storage> storages;
  std::size_t end = 0;  // offset of the terminating zero size
};

// Scanning starts at 8, past the block's own size and signature, and walks storage by storage
// until a zero size. A storage needs at least 28 bytes: its 24-byte header plus the 4-byte
// terminator of its values. It must also fit in what is left of the block.
Result<Store> parse_store(std::span<const uint8_t> block) {
  Store store;
  std::size_t at = 8;
  while (true) {
    if (block.size() - at < 4) return make_error("property store without its terminator");
    uint32_t size = get32(block, at);
    if (size == 0) {
      store.end = at;
      return store;
    }
    if (size < kStorageHeader + 4 || size > block.size() - at) {
      return make_error("property storage size out of range");
    }
    if (get32(block, at + 4) != kStorageVersion) return make_error("property storage of unknown version");
    Storage s{at, size, {}};
    // The format id follows the 4-byte size and the 4-byte version.
    std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(at + 8), 16, s.format_id.bytes.begin());
    store.storages.push_back(s);
    at += size;
  }
}

// One integer-named value inside a storage.
struct Value {
  std::size_t begin = 0;  // offset of its size field in the block
  std::size_t size = 0;
  uint32_t id = 0;
};

struct Values {
  std::vector<Value> values;
  std::size_t end = 0;  // offset of the terminating zero size
};

// Walks the values between the storage header and the storage's own end. A value needs at least 13
// bytes: its 9-byte header plus the 16-bit type and the 16 bits after it.
Result<Values> parse_values(std::span<const uint8_t> block, const Storage& storage) {
  Values out;
  std::size_t at = storage.begin + kStorageHeader;
  std::size_t limit = storage.begin + storage.size;
  while (true) {
    if (limit - at < 4) return make_error("property storage without its terminator");
    uint32_t size = get32(block, at);
    if (size == 0) {
      out.end = at;
      return out;
    }
    if (size < kValueHeader + 4 || size > limit - at) return make_error("property value size out of range");
    out.values.push_back({at, size, get32(block, at + 4)});
    at += size;
  }
}

// The serialized form of an integer-named VT_LPWSTR value.
std::vector<uint8_t> lpwstr_value(uint32_t id, std::u16string_view text) {
  std::vector<uint8_t> chars;
  for (char16_t c : text) put16(chars, static_cast<uint16_t>(c));
  put16(chars, 0);
  while (chars.size() % 4 != 0) chars.push_back(0);
  std::vector<uint8_t> out;
  put32(out, static_cast<uint32_t>(kValueHeader + 4 + 4 + chars.size()));
  put32(out, id);
  out.push_back(0);
  put16(out, kVtLpwstr);
  put16(out, 0);
  put32(out, static_cast<uint32_t>(text.size() + 1));
  append(out, chars);
  return out;
}

std::vector<uint8_t> storage_with_value(const Guid& format_id, std::span<const uint8_t> value) {
  std::vector<uint8_t> out;
  // The size covers the 24-byte header, the value and the 4-byte zero that ends the storage's
  // values.
  put32(out, static_cast<uint32_t>(kStorageHeader + value.size() + 4));
  put32(out, kStorageVersion);
  append(out, format_id.bytes);
  append(out, value);
  put32(out, 0);
  return out;
}

}  // namespace

// d1, d2 and d3 are stored little-endian and d4 as given, which is the byte order links use for
// GUIDs.
Guid make_guid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  Guid g;
  for (std::size_t i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
  g.bytes[4] = static_cast<uint8_t>(d2);
  g.bytes[5] = static_cast<uint8_t>(d2 >> 8);
  g.bytes[6] = static_cast<uint8_t>(d3);
  g.bytes[7] = static_cast<uint8_t>(d3 >> 8);
  std::copy(d4.begin(), d4.end(), g.bytes.begin() + 8);
  return g;
}

PropertyKey app_user_model_id_key() {
  return {make_guid(0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}), 5};
}

std::optional<std::u16string> property_text(const PropertyValue& value) {
  // The data starts with the unit count that lpwstr_value writes, including the NUL. A count
  // beyond the bytes present gives no text.
  if (value.type != kVtLpwstr || value.data.size() < 4) return std::nullopt;
  uint32_t length = get32(value.data, 0);
  std::size_t available = (value.data.size() - 4) / 2;
  if (length > available) return std::nullopt;
  std::u16string text;
  for (std::size_t i = 0; i < length; ++i) {
    char16_t c = static_cast<char16_t>(get16(value.data, 4 + 2 * i));
    // Stops at the first NUL, so the count's trailing NUL is never included.
    if (c == 0) return text;
    text.push_back(c);
  }
  return text;
}

Result<ShellLink> ShellLink::parse(std::span<const uint8_t> bytes) {
  ShellLink link;
  if (bytes.size() < kHeaderSize) return make_error("shorter than a shell link header");
  if (get32(bytes, 0) != kHeaderSize) return make_error("not a shell link: wrong header size");
  const Guid clsid = link_clsid();
  if (!std::equal(clsid.bytes.begin(), clsid.bytes.end(), bytes.begin() + 4)) {
    return make_error("not a shell link: wrong class id");
  }
  std::copy_n(bytes.begin(), kHeaderSize, link.header_.begin());
  std::size_t at = kHeaderSize;
  // Comparing n with the bytes remaining, rather than at + n with the size, keeps large sizes from
  // wrapping.
  auto take = [&](std::size_t n, std::vector<uint8_t>& into) -> bool {
    if (n > bytes.size() - at) return false;
    into.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  uint32_t flags = link.flags();

  if (flags & kHasLinkTargetIdList) {
    if (bytes.size() - at < 2) return make_error("item id list truncated");
    // The 16-bit size excludes itself, so 2 is added. The size field stays in the kept bytes so
    // that serialize writes it back unchanged.
    if (!take(2u + get16(bytes, at), link.id_list_))
      return make_error("item id list past the end of the file");
  }
  if (flags & kHasLinkInfo) {
    if (bytes.size() - at < 4) return make_error("link information truncated");
    uint32_t size = get32(bytes, at);
    if (size < 0x1C) return make_error("link information too small");
    // This size counts its own field. Accepting at least 0x1C bytes lets target_path read its
    // fixed fields without further checks.
    if (!take(size, link.link_info_)) return make_error("link information past the end of the file");
  }
  std::size_t unit = (flags & kIsUnicode) ? 2 : 1;
  for (std::size_t i = 0; i < kStringFlags.size(); ++i) {
    if (!(flags & kStringFlags[i])) continue;
    if (bytes.size() - at < 2) return make_error("string data truncated");
    std::vector<uint8_t> raw;
    // The 16-bit count is in characters, so a Unicode string of 5 characters takes 2 + 2 × 5 = 12
    // bytes.
    if (!take(2 + unit * get16(bytes, at), raw)) return make_error("string data past the end of the file");
    // Slot i matches kStringFlags[i], which is the order in which serialize writes the strings
    // back.
    link.strings_[i] = std::move(raw);
  }
  // A size below 4 marks the terminal block. It and everything after it are kept verbatim as the
  // tail.
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return make_error("extra data truncated");
    uint32_t size = get32(bytes, at);
    if (size < 4) {
      link.tail_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
      break;
    }
    // Every kept block has its signature at offset 4, which icon_location, property and
    // set_property_text read without checking the length.
    if (size < 8) return make_error("extra data block without its signature");
    std::vector<uint8_t> block;
    if (!take(size, block)) return make_error("extra data block past the end of the file");
    link.blocks_.push_back(std::move(block));
  }
  return link;
}

std::vector<uint8_t> ShellLink::serialize() const {
  // Parts that were absent are empty vectors or empty optionals and add nothing. The header flags
  // must agree with which parts are present.
  std::vector<uint8_t> out(header_.begin(), header_.end());
  append(out, id_list_);
  append(out, link_info_);
  for (const auto& s : strings_) {
    if (s) append(out, *s);
  }
  for (const auto& b : blocks_) append(out, b);
  append(out, tail_);
  return out;
}

uint32_t ShellLink::flags() const {
  return get32(header_, kFlagsOffset);
}
void ShellLink::set_flags(uint32_t flags) {
  set32(header_, kFlagsOffset, flags);
}
bool ShellLink::unicode() const {
  return (flags() & kIsUnicode) != 0;
}

Result<std::u16string> ShellLink::target_path() const {
  if (link_info_.empty()) return make_error("the link has no link information");
  std::span<const uint8_t> info = link_info_;
  uint32_t header_size = get32(info, 4);
  // parse guarantees at least 0x1C bytes of link information, so the fields read below fit once
  // the header size is checked against the real size.
  if (header_size < 0x1C || header_size > info.size())
    return make_error("link information header out of range");
  // A header of 0x24 bytes or more carries the Unicode offsets at 28 and 32. A nonzero Unicode
  // offset is preferred over the ANSI one.
  bool wide = header_size >= 0x24;
  uint32_t info_flags = get32(info, 8);

  std::u16string suffix;
  if (wide && get32(info, 32) != 0) {
    auto s = unicode_string_at(info, get32(info, 32));
    if (!s) return s.error();
    suffix = std::move(*s);
  } else if (get32(info, 24) != 0) {
    auto s = ansi_string_at(info, get32(info, 24));
    if (!s) return s.error();
    suffix = std::move(*s);
  }

  // Local paths are the base path followed directly by the suffix.
  if (info_flags & 0x1) {  // volume id and local base path
    Result<std::u16string> base = (wide && get32(info, 28) != 0) ? unicode_string_at(info, get32(info, 28))
                                                                 : ansi_string_at(info, get32(info, 16));
    if (!base) return base.error();
    return *base + suffix;
  }
  if (info_flags & 0x2) {  // common network relative link and path suffix
    // The network part's offset comes from field 20, and its own size must be at least 0x14 and
    // fit. The name then comes from the ANSI offset at 8, or from the Unicode offset at 0x14 when
    // the offset at 8 exceeds 0x14.
    std::size_t at = get32(info, 20);
    if (at >= info.size() || info.size() - at < 0x14) return make_error("network link out of range");
    std::span<const uint8_t> net = info.subspan(at);
    uint32_t net_size = get32(net, 0);
    if (net_size < 0x14 || net_size > net.size()) return make_error("network link size out of range");
    net = net.first(net_size);
    uint32_t name_offset = get32(net, 8);
    Result<std::u16string> name = make_error("");
    if (name_offset > 0x14) {
      if (net.size() < 0x1C) return make_error("network link header truncated");
      name = unicode_string_at(net, get32(net, 0x14));
    } else {
      name = ansi_string_at(net, name_offset);
    }
    if (!name) return name.error();
    if (suffix.empty()) return *name;
    // For example, a share name and a suffix are joined with a backslash.
    return *name + u"\\" + suffix;
  }
  return make_error("the link information names no path");
}

IconLocation ShellLink::icon_location() const {
  IconLocation icon;
  // The index always comes from the header, even when no path is found.
  icon.index = static_cast<int32_t>(get32(header_, kIconIndexOffset));
  if ((flags() & kHasIconLocation) && strings_[kIconString]) {
    std::span<const uint8_t> raw = *strings_[kIconString];
    if (unicode()) {
      // Starts at 2, past the character count. The count is not consulted; the string's length is
      // taken from its stored bytes.
      for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
        icon.path.push_back(static_cast<char16_t>(get16(raw, i)));
    } else {
      // ANSI bytes become their Latin-1 characters, as in ansi_string_at.
      for (std::size_t i = 2; i < raw.size(); ++i) icon.path.push_back(static_cast<char16_t>(raw[i]));
    }
    return icon;
  }
  if (flags() & kHasExpIcon) {
    // Only the first icon environment block of full size is read. Its UTF-16 path stops at the
    // first NUL.
    for (const auto& b : blocks_) {
      if (get32(b, 4) != kIconEnvironmentBlock || b.size() < kEnvironmentBlockSize) continue;
      std::span<const uint8_t> wide = std::span<const uint8_t>(b).subspan(8 + 260, 520);
      for (std::size_t i = 0; i + 1 < wide.size(); i += 2) {
        char16_t c = static_cast<char16_t>(get16(wide, i));
        if (c == 0) break;
        icon.path.push_back(c);
      }
      break;
    }
  }
  return icon;
}

Result<void> ShellLink::set_icon_location(std::u16string_view path, int32_t index) {
  // The count field is 16 bits wide.
  if (path.size() > 0xFFFF) return make_error("icon location too long");
  std::vector<uint8_t> raw;
  put16(raw, static_cast<uint16_t>(path.size()));
  for (char16_t c : path) {
    if (unicode()) {
      put16(raw, static_cast<uint16_t>(c));
    } else {
      // A link without Unicode strings stores single bytes, so only characters up to 0x7F are
      // accepted.
      if (c > 0x7F) return make_error("icon location not representable in a link without Unicode strings");
      raw.push_back(static_cast<uint8_t>(c));
    }
  }
  strings_[kIconString] = std::move(raw);
  // An expandable icon location would take precedence over the one set here.
  uint32_t f = (flags() | kHasIconLocation) & ~kHasExpIcon;
  set_flags(f);
  // Dropping the block keeps the blocks in step with the cleared flag.
  std::erase_if(blocks_, [](const std::vector<uint8_t>& b) { return get32(b, 4) == kIconEnvironmentBlock; });
  // A negative index is stored in two's complement, and icon_location reads it back as the same
  // int32_t.
  set32(header_, kIconIndexOffset, static_cast<uint32_t>(index));
  return {};
}

// Only the first property store block, and within it the first storage with the key's format id,
// are searched. A missing key gives an empty optional. An Error means only that a block is
// malformed.
Result<std::optional<PropertyValue>> ShellLink::property(const PropertyKey& key) const {
  for (const auto& block : blocks_) {
    if (get32(block, 4) != kPropertyStoreBlock) continue;
    auto store = parse_store(block);
    if (!store) return store.error();
    for (const auto& storage : store->storages) {
      if (storage.format_id != key.format_id) continue;
      auto values = parse_values(block, storage);
      if (!values) return values.error();
      for (const auto& v : values->values) {
        if (v.id != key.id) continue;
        PropertyValue value;
        // The type sits right after the 9-byte value header. The data starts 4 bytes later, past
        // the type and its 16 padding bits, and runs to the value's end.
        value.type = get16(block, v.begin + kValueHeader);
        auto first = block.begin() + static_cast<std::ptrdiff_t>(v.begin + kValueHeader + 4);
        value.data.assign(first, block.begin() + static_cast<std::ptrdiff_t>(v.begin + v.size));
        return std::optional<PropertyValue>(std::move(value));
      }
      return std::optional<PropertyValue>();
    }
    return std::optional<PropertyValue>();
  }
  return std::optional<PropertyValue>();
}

Result<void> ShellLink::set_property_text(const PropertyKey& key, std::u16string_view text) {
  // Keeps the 32-bit size fields of the value, storage and block far from wrapping.
  if (text.size() >= 0x10000000) return make_error("property text too long");
  std::vector<uint8_t> value = lpwstr_value(key.id, text);
  auto block_it = std::find_if(blocks_.begin(), blocks_.end(), [](const std::vector<uint8_t>& b) {
    return get32(b, 4) == kPropertyStoreBlock;
  });
  if (block_it == blocks_.end()) {
    std::vector<uint8_t> block;
    std::vector<uint8_t> storage = storage_with_value(key.format_id, value);
    // The block holds 8 bytes of size and signature, then the storage, then a 4-byte zero ending
    // the store. For "ab", the value is 25 bytes, the storage 53 and the block 65.
    put32(block, static_cast<uint32_t>(8 + storage.size() + 4));
    put32(block, kPropertyStoreBlock);
    append(block, storage);
    put32(block, 0);
    blocks_.push_back(std::move(block));
    // An empty tail means the file had no terminal block. Adding a zero size lets parse find the
    // end of the extra data.
    if (tail_.empty()) tail_ = {0, 0, 0, 0};
    return {};
  }

  std::span<const uint8_t> block = *block_it;
  auto store = parse_store(block);
  if (!store) return store.error();
  auto range = [&](std::size_t from, std::size_t to) { return block.subspan(from, to - from); };
  // The block's size and signature are copied, and the size is rewritten once the new block is
  // complete.
  std::vector<uint8_t> out(block.begin(), block.begin() + 8);
  auto storage_it = std::find_if(store->storages.begin(), store->storages.end(),
                                 [&](const Storage& s) { return s.format_id == key.format_id; });
  if (storage_it == store->storages.end()) {
    // A new storage goes just before the store's terminating zero, after every existing storage.
    append(out, range(8, store->end));
    append(out, storage_with_value(key.format_id, value));
    append(out, range(store->end, block.size()));
  } else {
    auto values = parse_values(block, *storage_it);
    if (!values) return values.error();
    std::vector<uint8_t> storage(
        block.begin() + static_cast<std::ptrdiff_t>(storage_it->begin),
        block.begin() + static_cast<std::ptrdiff_t>(storage_it->begin + kStorageHeader));
    auto value_it = std::find_if(values->values.begin(), values->values.end(),
                                 [&](const Value& v) { return v.id == key.id; });
    std::size_t storage_end = storage_it->begin + storage_it->size;
    if (value_it == values->values.end()) {
      // A new value is added just before the storage's terminating zero. An existing value is
      // replaced in place by the bytes on either side of it.
      append(storage, range(storage_it->begin + kStorageHeader, values->end));
      append(storage, value);
      append(storage, range(values->end, storage_end));
    } else {
      append(storage, range(storage_it->begin + kStorageHeader, value_it->begin));
      append(storage, value);
      append(storage, range(value_it->begin + value_it->size, storage_end));
    }
    // The storage's size changes with the value, so its header is patched before the storage is
    // spliced back between the untouched ranges.
    set32(storage, 0, static_cast<uint32_t>(storage.size()));
    append(out, range(8, storage_it->begin));
    append(out, storage);
    append(out, range(storage_end, block.size()));
  }
  set32(out, 0, static_cast<uint32_t>(out.size()));
  *block_it = std::move(out);
  return {};
}

}  // namespace velmora::shell_link
