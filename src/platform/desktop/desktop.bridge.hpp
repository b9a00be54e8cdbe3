// The page bridge: the script every page gets and the format of its messages and replies.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "platform/invoke.hpp"
#include "platform/types.hpp"
#include "support/result/result.hpp"

namespace velmora::desktop {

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

}  // namespace velmora::desktop
