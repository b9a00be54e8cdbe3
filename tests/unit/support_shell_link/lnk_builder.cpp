/*
 * Assembles shell-link files byte by byte in little-endian order. The layout is the 76-byte header
 * with flags taken from LnkSpec, an optional ID list, the link information from link_info, the
 * counted strings, extra data blocks and the terminal. storage, lpwstr, ui4 and store build
 * property store content to pass in LnkSpec, and opaque_block builds whole extra blocks. lnkinfo,
 * read_bytes and write_bytes let tests run an outside parser over files on disk.
 */
#include "support_shell_link/lnk_builder.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace velmora::test {

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that already exist; used to patch sizes and offsets after the data they
// describe has been appended.
void set32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}
// Keeps only the low byte of each UTF-16 unit and ends with one NUL.
std::vector<uint8_t> ansi_z(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) out.push_back(static_cast<uint8_t>(c));
  out.push_back(0);
  return out;
}
std::vector<uint8_t> wide_z(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) put16(out, c);
  put16(out, 0);
  return out;
}

// The fixed header is 0x1C bytes, or 0x24 when the Unicode offsets at 28 and 32 are added. Each
// offset is the buffer size at the moment its data is appended, so offsets count from the
// structure's start.
std::vector<uint8_t> link_info(const LnkSpec& spec) {
  uint32_t header = spec.unicode_info ? 0x24 : 0x1C;
  std::vector<uint8_t> out(header, 0);
  set32(out, 4, header);
  if (spec.network_share) {
    // Flag 0x2 marks the network form, whose block offset goes at 20.
    set32(out, 8, 0x2);
    set32(out, 20, static_cast<uint32_t>(out.size()));
    std::vector<uint8_t> net;
    put32(net, 0);  // size, set below
    put32(net, 0x2);
    put32(net, 0x14);  // net name offset
    put32(net, 0);     // device name offset
    put32(net, 0x00020000);
    // The name follows the five 4-byte fields, which matches the 0x14 name offset.
    append(net, ansi_z(*spec.network_share));
    set32(net, 0, static_cast<uint32_t>(net.size()));
    append(out, net);
  } else {
    set32(out, 8, 0x1);
    set32(out, 12, static_cast<uint32_t>(out.size()));
    std::vector<uint8_t> volume;
    // 0x11 is the block's 17 bytes: four 4-byte fields plus the single NUL of the empty label at
    // offset 0x10.
    put32(volume, 0x11);
    put32(volume, 3);  // fixed drive
    put32(volume, 0x12345678);
    put32(volume, 0x10);
    volume.push_back(0);
    append(out, volume);
    set32(out, 16, static_cast<uint32_t>(out.size()));
    append(out, ansi_z(spec.target));
  }
  // The suffix offset at 24 is set in both forms; the network form writes no local path.
  set32(out, 24, static_cast<uint32_t>(out.size()));
  append(out, ansi_z(spec.suffix));
  if (spec.unicode_info) {
    if (!spec.network_share) {
      set32(out, 28, static_cast<uint32_t>(out.size()));
      append(out, wide_z(spec.target));
    }
    set32(out, 32, static_cast<uint32_t>(out.size()));
    append(out, wide_z(spec.suffix));
  }
  // Written last, once every part has been appended.
  set32(out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace

std::vector<uint8_t> build_lnk(const LnkSpec& spec) {
  // A 76-byte header: size at 0, class id at 4 and flags at 0x14, with the rest zero apart from
  // the fields set below.
  std::vector<uint8_t> out(0x4C, 0);
  set32(out, 0, 0x4C);
  const std::array<uint8_t, 16> clsid = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::copy(clsid.begin(), clsid.end(), out.begin() + 4);
  uint32_t flags = 0;
  // Each flag bit matches a part written below, so any part present in the spec is flagged.
  if (spec.id_list) flags |= 0x1;
  if (spec.link_info) flags |= 0x2;
  if (spec.name) flags |= 0x4;
  if (spec.working_dir) flags |= 0x10;
  if (spec.arguments) flags |= 0x20;
  if (spec.icon_location) flags |= 0x40;
  if (spec.unicode_strings) flags |= 0x80;
  if (spec.exp_icon) flags |= 0x4000;
  set32(out, 0x14, flags);
  set32(out, 0x18, 0x20);  // archive
  set32(out, 0x34, 1234);  // file size
  set32(out, 0x38, static_cast<uint32_t>(spec.icon_index));
  set32(out, 0x3C, 1);  // show normal

  if (spec.id_list) {
    // The computer folder item, then the terminator.
    std::vector<uint8_t> item = {0x14, 0x00, 0x1F, 0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A,
                                 0x69, 0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
    // The count includes the two-byte terminator: 20 + 2 = 22.
    put16(out, static_cast<uint32_t>(item.size() + 2));
    append(out, item);
    put16(out, 0);
  }
  if (spec.link_info) append(out, link_info(spec));
  // Each string is a character count, not a byte count, followed by the characters with no NUL.
  // They take two bytes each when unicode_strings is set, otherwise the low byte only.
  auto string = [&](const std::optional<std::u16string>& s) {
    if (!s) return;
    put16(out, static_cast<uint32_t>(s->size()));
    for (char16_t c : *s) {
      if (spec.unicode_strings) {
        put16(out, c);
      } else {
        out.push_back(static_cast<uint8_t>(c));
      }
    }
  };
  // This order matches the flag bits 0x4, 0x10, 0x20 and 0x40.
  string(spec.name);
  string(spec.working_dir);
  string(spec.arguments);
  string(spec.icon_location);

  if (spec.exp_icon) {
    // 0x314 is 788 bytes: 8 for size and signature, 260 for the ANSI form, and 520 for the wide
    // form starting at 8 + 260.
    std::vector<uint8_t> block(0x314, 0);
    set32(block, 0, 0x314);
    set32(block, 4, 0xA0000007);
    for (std::size_t i = 0; i < spec.exp_icon->size(); ++i) {
      block[8 + i] = static_cast<uint8_t>((*spec.exp_icon)[i]);
      block[8 + 260 + 2 * i] = static_cast<uint8_t>((*spec.exp_icon)[i]);
      block[8 + 260 + 2 * i + 1] = static_cast<uint8_t>((*spec.exp_icon)[i] >> 8);
    }
    append(out, block);
  }
  // Caller blocks are copied as given, before the property store.
  for (const auto& b : spec.blocks) append(out, b);
  if (spec.property_store) {
    // The size counts its own 8 header bytes plus the content.
    put32(out, static_cast<uint32_t>(8 + spec.property_store->size()));
    put32(out, 0xA0000009);
    append(out, *spec.property_store);
  }
  // The terminal block is four zero bytes, and trailing follows it.
  if (spec.terminal) put32(out, 0);
  append(out, spec.trailing);
  return out;
}

std::vector<uint8_t> storage(const std::vector<uint8_t>& format_id,
                             const std::vector<std::vector<uint8_t>>& values) {
  std::vector<uint8_t> out;
  // A size placeholder, patched once the values and the 4-byte terminator are in.
  put32(out, 0);
  put32(out, 0x53505331);
  append(out, format_id);
  for (const auto& v : values) append(out, v);
  put32(out, 0);
  set32(out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

std::vector<uint8_t> lpwstr(uint32_t id, const std::u16string& text) {
  std::vector<uint8_t> chars = wide_z(text);
  while (chars.size() % 4 != 0) chars.push_back(0);
  std::vector<uint8_t> out;
  // The 9 covers size, id and a reserved byte; the two 4s cover type with padding, and the count.
  put32(out, static_cast<uint32_t>(9 + 4 + 4 + chars.size()));
  put32(out, id);
  out.push_back(0);
  put16(out, 0x1F);
  put16(out, 0);
  // A character count including the NUL, not the padded byte length.
  put32(out, static_cast<uint32_t>(text.size() + 1));
  append(out, chars);
  return out;
}

std::vector<uint8_t> ui4(uint32_t id, uint32_t value) {
  std::vector<uint8_t> out;
  // A fixed 21 bytes: 9 for size, id and reserved byte, 4 for type and padding, and 4 for the
  // value.
  put32(out, 9 + 4 + 4);
  put32(out, id);
  out.push_back(0);
  put16(out, 0x13);
  put16(out, 0);
  put32(out, value);
  return out;
}

std::vector<uint8_t> store(const std::vector<std::vector<uint8_t>>& storages) {
  std::vector<uint8_t> out;
  for (const auto& s : storages) append(out, s);
  put32(out, 0);
  return out;
}

std::vector<uint8_t> opaque_block(uint32_t signature, uint32_t size, uint8_t fill) {
  std::vector<uint8_t> out;
  put32(out, size);
  put32(out, signature);
  // Fills from byte 8 up to size; the at-least-8 rule keeps the size and signature fields whole.
  out.resize(size, fill);
  return out;
}

std::vector<uint8_t> app_model_format_id() {
  return {0x55, 0x28, 0x4C, 0x9F, 0x79, 0x9F, 0x39, 0x4B, 0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3};
}

std::optional<std::string> lnkinfo(const std::string& path) {
  // Runs through the shell with the path in single quotes and stderr merged into the captured
  // output.
  std::string command = "lnkinfo '" + path + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  // A non-zero status from pclose gives none, even when text was read.
  if (status != 0) return std::nullopt;
  return out;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmora::test
