// Downloads of the web views.
#pragma once

#include <string>
#include <string_view>

namespace velmora::desktop {

// A file name from a server's suggestion that stays in the folder it is joined to: the last path component,
// without control characters; "download" when nothing usable is left.
std::string safe_file_name(std::string_view suggested);

}  // namespace velmora::desktop
