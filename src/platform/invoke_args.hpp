// Reading a page call: the calling window and the named arguments, with the rejection texts the page sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/invoke.hpp"
#include "support/result/result.hpp"

namespace velmora {

// The label of the calling web-view window, or the rejection text when the caller is not one.
Result<std::string> invoke_window(const InvokeCall& call);

// A named argument converted to T, or the rejection text "invalid args `{key}` for command `{command}`:
// {reason}". T is one of: uint32_t (a JSON number written without fraction or exponent, 0 to 4294967295),
// std::string, bool, std::optional<std::string>, std::optional<Bytes> (an array of whole numbers 0 to 255).
// Optional arguments read a missing key or null as none; a present value of the wrong type still rejects.
template <class T>
Result<T> invoke_arg(const InvokeCall& call, std::string_view key);

extern template Result<uint32_t> invoke_arg<uint32_t>(const InvokeCall&, std::string_view);
extern template Result<std::string> invoke_arg<std::string>(const InvokeCall&, std::string_view);
extern template Result<bool> invoke_arg<bool>(const InvokeCall&, std::string_view);
extern template Result<std::optional<std::string>> invoke_arg<std::optional<std::string>>(const InvokeCall&,
                                                                                          std::string_view);
extern template Result<std::optional<Bytes>> invoke_arg<std::optional<Bytes>>(const InvokeCall&,
                                                                              std::string_view);

// Answers the call (invoke_respond) or rejects it (invoke_reject); later answers are ignored.
inline void invoke_respond(const InvokeCall& call, json value) {
  if (call.reply) call.reply->respond(std::move(value));
}
inline void invoke_reject(const InvokeCall& call, std::string reason) {
  if (call.reply) call.reply->reject(std::move(reason));
}

}  // namespace velmora
