#include "services/downloads/downloads.hpp"

namespace velmora {

bool download_hook(App& app, DownloadStep& step) {
  (void)app;
  (void)step;
  return true;
}

}  // namespace velmora
