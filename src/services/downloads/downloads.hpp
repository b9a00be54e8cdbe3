// Downloads: where the web views save files.
#pragma once

#include "platform/app.hpp"

namespace velmora {

// The download handler of every web view. It allows every step; the web view keeps its own destination.
bool download_hook(App& app, DownloadStep& step);

}  // namespace velmora
