# Build settings of the program. Every value the running program needs from its deployment is here, with its
# default; nothing is read from a configuration file at run time. The values end up in one generated header,
# velmora/build_settings.hpp.

set(VELMORA_APP_URL "https://app.velmora.example" CACHE STRING
    "https origin of the hosted web application: scheme https, a host, optionally a port; no path, query or slash")
set(VELMORA_APP_ID "example.velmora.desktop" CACHE STRING
    "Application identifier (reverse-domain text): taskbar identity, toast sender, data folder name")
set(VELMORA_UPDATE_HOST "download.velmora.example" CACHE STRING
    "Host (optionally host:port) that serves the update manifest")
set(VELMORA_UPDATE_PATH "desktop" CACHE STRING
    "One path segment of the update manifest address, before {{target}}-{{arch}}/latest.json")
set(VELMORA_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOThDM0E5MTE3NDNFODczQgpSV1E3aHo1MEVhbkRtQTlCQlhtYm14VzY0U0RCeGpTOVFYQWJhTTZzVUQwbmp5OXRzL2RIRDNQVwo="
    CACHE STRING "Base64 text (152 characters) of the minisign public key file that update signatures must match")
set(VELMORA_DESCRIPTION "Velmora™ PC 앱 - app.velmora.example 사이트를 띄우는 셸" CACHE STRING
    "One-line package description")
set(VELMORA_MAKER "Velmora" CACHE STRING "The maker named in the package's version information")
set(VELMORA_TRUSTED_CERT "" CACHE FILEPATH
    "Optional PEM certificate that this build alone trusts for https (demo and test builds on a local origin)")

# APP_URL must be an https origin and nothing more, so that APP_URL + "/*" is a valid remote pattern.
if(NOT VELMORA_APP_URL MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR
    "VELMORA_APP_URL='${VELMORA_APP_URL}' is not a bare https origin (https://host or https://host:port, "
    "no path, query, fragment or trailing slash): the origin guard and the page-command gate compare with it.")
endif()
if(VELMORA_APP_URL MATCHES ":([0-9]+)$")
  if(CMAKE_MATCH_1 GREATER 65535 OR CMAKE_MATCH_1 EQUAL 0)
    message(FATAL_ERROR "VELMORA_APP_URL='${VELMORA_APP_URL}' has a port outside 1..65535.")
  endif()
endif()
if(NOT VELMORA_APP_ID MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR "VELMORA_APP_ID='${VELMORA_APP_ID}' is not a reverse-domain identifier (e.g. com.example.app).")
endif()
if(NOT VELMORA_UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "VELMORA_UPDATE_HOST='${VELMORA_UPDATE_HOST}' is not a host name (optionally with :port).")
endif()
if(NOT VELMORA_UPDATE_PATH MATCHES "^[A-Za-z0-9._~-]+$")
  message(FATAL_ERROR "VELMORA_UPDATE_PATH='${VELMORA_UPDATE_PATH}' must be one URL path segment.")
endif()
string(LENGTH "${VELMORA_UPDATE_PUBKEY}" _velmora_pubkey_len)
if(NOT _velmora_pubkey_len EQUAL 152 OR NOT VELMORA_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]+$")
  message(FATAL_ERROR "VELMORA_UPDATE_PUBKEY must be the 152-character base64 text of a minisign public key file.")
endif()

set(VELMORA_TRUSTED_CERT_PEM "")
if(VELMORA_TRUSTED_CERT)
  if(NOT EXISTS "${VELMORA_TRUSTED_CERT}")
    message(FATAL_ERROR "VELMORA_TRUSTED_CERT='${VELMORA_TRUSTED_CERT}' does not exist.")
  endif()
  file(READ "${VELMORA_TRUSTED_CERT}" VELMORA_TRUSTED_CERT_PEM)
  if(NOT VELMORA_TRUSTED_CERT_PEM MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "VELMORA_TRUSTED_CERT='${VELMORA_TRUSTED_CERT}' holds no PEM certificate.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELMORA_TRUSTED_CERT}")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/velmora/build_settings.hpp @ONLY)
