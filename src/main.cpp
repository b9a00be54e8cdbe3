// The program: the desktop backend, then the start-up sequence, which ends the process itself.
#include <string>

#include "platform/desktop/desktop_backend.hpp"
#include "shell/run.hpp"
#include "velmora/build_settings.hpp"

int main(int argc, char** argv) {
  auto backend = velmora::make_desktop_backend(
      argc, argv, velmora::DesktopOptions{std::string(velmora::settings::kTrustedCertPem)});
  velmora::run(*backend);
}
