// Machine facts: the XDG folders, the environment, clocks, randomness and HTTP.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::desktop {

// An XDG base folder: the variable's value when it is an absolute path, else home / fallback.
std::filesystem::path xdg_base_dir(const char* value, const std::filesystem::path& home,
                                   std::string_view fallback);

}  // namespace velmora::desktop
