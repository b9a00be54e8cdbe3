/*
 * Parses an .ico-style directory into entries whose image spans point into the caller's bytes, so
 * they are usable only while those bytes live, and chooses one entry for a requested size.
 * pick_icon tracks two candidates in one pass: the best entry covering the size and the largest
 * overall. From sizes 16, 24, 32, 48, 64 and 256, a 40 by 40 request gives 48 and a 300 by 300
 * request gives 256.
 */
#include "context/assets/icon_group.hpp"

namespace velmora {

namespace {

constexpr size_t kDirSize = 6;
constexpr size_t kEntrySize = 16;

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
  return uint32_t{le16(p)} | uint32_t{le16(p + 2)} << 16;
}

uint64_t area(const IconEntry& e) {
  return uint64_t{e.width} * e.height;
}

// Whether a is a better choice than b of the same kind (both large enough: smaller; neither: larger).
bool better(const IconEntry& a, const IconEntry& b, bool large_enough) {
  if (area(a) != area(b)) return large_enough ? area(a) < area(b) : area(a) > area(b);
  // Strict comparisons leave ties with the earlier entry, so among equal area and depth the first
  // wins.
  return a.bit_count > b.bit_count;
}

}  // namespace

std::optional<std::vector<IconEntry>> read_icon_group(std::span<const uint8_t> group) {
  if (group.size() < kDirSize) return std::nullopt;
  const uint8_t* p = group.data();
  if (le16(p) != 0 || le16(p + 2) != 1) return std::nullopt;
  const size_t count = le16(p + 4);
  if (count == 0) return std::nullopt;
  // count is at most 65535, so dir_end stays under 1048576 and cannot overflow.
  const size_t dir_end = kDirSize + count * kEntrySize;
  if (group.size() < dir_end) return std::nullopt;

  std::vector<IconEntry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = p + kDirSize + i * kEntrySize;
    const uint32_t size = le32(e + 8);
    const uint32_t offset = le32(e + 12);
    // An offset below dir_end would overlap the directory; the sum is done in 64 bits so a huge
    // size cannot wrap past the check.
    if (size == 0 || offset < dir_end || uint64_t{offset} + size > group.size()) return std::nullopt;
    IconEntry entry;
    entry.width = e[0] == 0 ? 256 : e[0];
    entry.height = e[1] == 0 ? 256 : e[1];
    entry.bit_count = le16(e + 6);
    entry.image = group.subspan(offset, size);
    entries.push_back(entry);
  }
  return entries;
}

const IconEntry& pick_icon(const std::vector<IconEntry>& entries, uint32_t width, uint32_t height) {
  const IconEntry* best_fit = nullptr;
  const IconEntry* largest = nullptr;
  for (const IconEntry& e : entries) {
    if (e.width >= width && e.height >= height) {
      if (best_fit == nullptr || better(e, *best_fit, true)) best_fit = &e;
    }
    if (largest == nullptr || better(e, *largest, false)) largest = &e;
  }
  return best_fit != nullptr ? *best_fit : *largest;
}

}  // namespace velmora
