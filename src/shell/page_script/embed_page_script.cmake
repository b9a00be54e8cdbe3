# cmake -DINPUT=<page-script.js> -DOUTPUT=<generated .cpp> -P embed_page_script.cmake
# Writes the file's bytes as an array, so no text of the script can end a string literal early.
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by embed_page_script.cmake; do not edit.
#include <string_view>

namespace velmora::detail {
namespace {
// The script's bytes and a terminating zero, which is not part of the text.
constexpr unsigned char kPageScriptBytes[] = {${_bytes}0x00};
}  // namespace

std::string_view page_script_template_text() {
  return {reinterpret_cast<const char*>(kPageScriptBytes), sizeof(kPageScriptBytes) - 1};
}
}  // namespace velmora::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
