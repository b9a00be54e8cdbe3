/*
 * Replaces matches of one substring in place from left to right, resuming each search just past
 * the inserted text.
 */
#include "support/text/replace.hpp"

namespace velmora {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position, so without this return the loop would either never
  // end or insert `with` between every byte.
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace velmora
