// The desktop backend: GTK 3 and WebKitGTK 4.1. Nothing of GTK, GLib or WebKit shows through this header.
#pragma once

#include <memory>
#include <string>

#include "platform/backend.hpp"

namespace velmora {

struct DesktopOptions {
  // PEM text of one extra certificate that the web views and http_get trust for https (demo and test builds
  // on a local origin); empty: only the system's trust store.
  std::string trusted_cert_pem;
};

// Gives the backend; the calling thread becomes the main thread. The display is opened by runtime_start, when
// the application is built; until then only what needs no display may be used (threads, the identity, the
// single instance, files).
//
// With VELMORA_BENCH_STARTUP=1 in the environment the backend writes "velmora-bench: load-finished <label>"
// to standard output when a window's first page load finishes (for bench/startup).
std::unique_ptr<Backend> make_desktop_backend(int argc, char** argv, DesktopOptions options);

}  // namespace velmora
