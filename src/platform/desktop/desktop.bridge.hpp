// Small pieces of the desktop backend that need no display: the page bridge's script and message format, file
// names for downloads, notification text, the browser launch on Linux, the XDG folders and icon pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/invoke.hpp"
#include "platform/result.hpp"
#include "platform/types.hpp"

namespace velmora::desktop {

// ---- Page bridge
//
// Every page gets window.__velmoraInvoke(command, args) from bridge_script. A call travels as one JSON text
// through the script message handler kBridgeHandler:
//   {"t": token, "c": command, "a": args}      JSON arguments (undefined becomes null)
//   {"t": token, "c": command, "b": base64}    a Uint8Array, ArrayBuffer or other buffer view, as raw bytes
// The token is secret to the top frame's bridge: script message handlers are reachable from every frame,
// and a message without the token (a frame of another origin posting directly) is refused.
// The answer comes back as the JSON text of the value; the program's rejection as an array holding the JSON
// text of the rejection's text, so that every character of it arrives (an error message reply is a C string,
// which a NUL in a command name would cut short). The bridge turns it into a rejection with that text; a
// message the handler refuses itself comes back as an error message. When the program drops a call
// unanswered the handler's automatic reply (undefined) arrives, and the bridge leaves the page's promise
// pending.
inline constexpr const char* kBridgeHandler = "velmora";

std::string bridge_script(std::string_view token);

struct BridgeMessage {
  std::string name;
  std::variant<json, Bytes> payload;
};
Result<BridgeMessage> decode_bridge_message(std::string_view text, std::string_view token);
std::string encode_bridge_reply(const json& value);
// The one element of a rejection's array: the text as a JSON string (control characters escaped).
std::string encode_bridge_rejection(std::string_view reason);

// ---- Local pages

// The path of a request for the framework's local page origin (kLocalScheme://kLocalHost/...), or none for an
// address of another host or one that does not parse. Only the path is kept: no query, no fragment.
std::optional<std::string> local_page_path(std::string_view uri);
// The content type a local page is served with, from its path's extension: "text/html" for .html and .htm,
// the usual types of scripts, styles, JSON and pictures, else "application/octet-stream".
std::string local_page_content_type(std::string_view path);

// ---- Downloads

// A file name from a server's suggestion that stays in the folder it is joined to: the last path component,
// without control characters; "download" when nothing usable is left.
std::string safe_file_name(std::string_view suggested);

// ---- Notifications

// Body text for servers that read the body as markup: &, < and > become entities.
std::string escape_notification_markup(std::string_view text);

// ---- Processes

// The process this machine starts for a ProcessSpec: the Windows browser launch
// {"rundll32", {"url.dll,FileProtocolHandler", url}} becomes {"xdg-open", {url}}; anything else is started as
// given. An Error for a browser launch whose address could be read as an option.
Result<ProcessSpec> process_for_linux(const ProcessSpec& spec);

// ---- Folders

// An XDG base folder: the variable's value when it is an absolute path, else home / fallback.
std::filesystem::path xdg_base_dir(const char* value, const std::filesystem::path& home,
                                   std::string_view fallback);

// ---- Icons

bool image_is_valid(const Image& image);
// The window icon with a badge: a copy of base (or a transparent square when there is none) with the badge
// scaled to half its width and height over the lower-right corner.
Image compose_overlay(const std::optional<Image>& base, const Image& badge);

}  // namespace velmora::desktop
