// The framework's local pages (kLocalScheme://kLocalHost/...), served from the application's assets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

// The path of a request for the framework's local page origin, or none for an address of another host or
// one that does not parse. Only the path is kept: no query, no fragment.
std::optional<std::string> local_page_path(std::string_view uri);
// The content type a local page is served with, from its path's extension: "text/html" for .html and .htm,
// the usual types of scripts, styles, JSON and pictures, else "application/octet-stream".
std::string local_page_content_type(std::string_view path);

}  // namespace velmora::desktop
