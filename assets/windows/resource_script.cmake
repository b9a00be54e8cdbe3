# Writes the Windows resource script velmora.rc and the application manifest it names into a folder:
#
#   velmora_resource_script(OUTPUT_DIR PRODUCT_NAME VERSION MAKER)
#
# or, run as a script,
#
#   cmake -DOUTPUT_DIR=... -DPRODUCT_NAME=... -DVERSION=1.0.7 -DMAKER=... -P resource_script.cmake
#
# VERSION has three numbers; the fixed version adds a fourth, 0. The icon file velmora.ico is made at build
# time (velmora-embed --ico) into the same folder.
set(_velmora_windows_dir ${CMAKE_CURRENT_LIST_DIR})

# A text as the inside of a resource-script string: the compiler reads backslash escapes there and writes a
# double quote as two.
function(_velmora_rc_string out text)
  if(text MATCHES "[\n\r]")
    message(FATAL_ERROR "a text of the version block is one line: '${text}'")
  endif()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(velmora_resource_script output_dir product_name version maker)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "the version of the version block must be three numbers, not '${version}'")
  endif()
  set(VERSION "${version}")
  set(VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  _velmora_rc_string(RC_PRODUCT_NAME "${product_name}")
  _velmora_rc_string(RC_MAKER "${maker}")
  configure_file(${_velmora_windows_dir}/velmora.rc.in ${output_dir}/velmora.rc @ONLY)
  configure_file(${_velmora_windows_dir}/velmora.exe.manifest ${output_dir}/velmora.exe.manifest COPYONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velmora_resource_script("${OUTPUT_DIR}" "${PRODUCT_NAME}" "${VERSION}" "${MAKER}")
endif()
