// Listing a folder on disk, shared by the backends that read the real file system.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/types.hpp"
#include "support/result/result.hpp"

namespace velmora {

inline Result<std::vector<FolderEntry>> list_folder_on_disk(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return make_error("cannot list " + folder.string() + ": " + ec.message());
  std::vector<FolderEntry> entries;
  for (std::filesystem::directory_iterator end; it != end;) {
    std::error_code type_ec;
    bool is_folder = std::filesystem::is_directory(it->path(), type_ec);  // follows links; false when unknown
    entries.push_back({it->path(), is_folder && !type_ec});
    it.increment(ec);
    if (ec) break;  // an entry that cannot be read ends the listing here, keeping what came before
  }
  return entries;
}

}  // namespace velmora
