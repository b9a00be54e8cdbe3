// Which addresses a web view shows itself, and which belong to another program. Header-only: both backends
// use it, and the desktop backend links no other part of the platform.
#pragma once

#include <array>
#include <string_view>

#include "platform/gate.hpp"

namespace velmora {

namespace web_schemes_detail {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace web_schemes_detail

// Whether a web view shows the address itself: the web's own schemes (http, https, about, data, blob, file,
// javascript) and the framework's local page scheme, compared without regard to case. Any other scheme
// (mailto:, tel:, an application's own such as zoommtg:) names another program: a navigation to it that the
// window's policy lets go on is handed to the system opener, and the page stays as it is. A text without a
// scheme is left to the web view.
constexpr bool web_view_shows(std::string_view url) {
  using namespace web_schemes_detail;
  // The scheme as the URL Standard reads it: a letter, then letters, digits, "+", "-" or ".", up to ":".
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(url[0])) return true;
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return true;
  }
  constexpr std::array<std::string_view, 7> kWebSchemes = {"http", "https", "about",     "data",
                                                           "blob", "file",  "javascript"};
  for (std::string_view known : kWebSchemes) {
    if (equal_ignoring_case(scheme, known)) return true;
  }
  return equal_ignoring_case(scheme, kLocalScheme);
}

}  // namespace velmora
