// Replacing every occurrence of one text in another.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Replaces each occurrence of `what` in `text` by `with`, from left to right; a replacement is not searched
// again, so `with` may contain `what`. An empty `what` changes nothing.
void replace_all(std::string& text, std::string_view what, std::string_view with);

}  // namespace velmora
