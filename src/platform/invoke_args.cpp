/*
 * Reads typed arguments and the calling window from a page call, building the rejection texts the
 * page sees. invoke_arg uses lookup to find the key and then, for std::optional, unwraps to the
 * inner type. It dispatches to a convert specialization, and every error is wrapped by invalid
 * with the key and command name.
 */
#include "platform/invoke_args.hpp"

#include "platform/app.hpp"

namespace velmora {
namespace {

// Describes the value in error texts. A string is dumped, so it is quoted and escaped, giving, for
// example, "invalid type: boolean `true`, expected a string".
std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "a sequence";
    case json::value_t::object:
      return "a map";
    default:
      return "an unexpected value";
  }
}

std::string mismatch(const json& v, std::string_view expected) {
  return "invalid type: " + json_kind(v) + ", expected " + std::string(expected);
}

Error invalid(const InvokeCall& call, std::string_view key, const std::string& reason) {
  return make_error("invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + reason);
}

// The value under key; none when the key is missing (or the arguments are not an object).
Result<const json*> lookup(const InvokeCall& call, std::string_view key) {
  // With a bytes payload every key fails, including optional ones.
  if (std::holds_alternative<Bytes>(call.payload)) {
    return invalid(call, key,
                   "command " + call.name + " expected a value for key " + std::string(key) +
                       " but the IPC call used a bytes payload");
  }
  const json& args = std::get<json>(call.payload);
  // Arguments that are not an object read as all keys missing: a required key reports missing, an
  // optional one yields none.
  if (!args.is_object()) return static_cast<const json*>(nullptr);
  auto it = args.find(key);
  if (it == args.end()) return static_cast<const json*>(nullptr);
  return &*it;
}

Error missing(const InvokeCall& call, std::string_view key) {
  return invalid(call, key, "command " + call.name + " missing required key " + std::string(key));
}

// A non-negative whole number, whichever integer kind the JSON value holds it in: the parser keeps a
// non-negative number unsigned, while a value built in code (5, or a number a conversion produced) may hold
// it signed. Fractions and exponents are floating-point values and never whole numbers here.
std::optional<uint64_t> whole_number(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

template <class T>
Result<T> convert(const InvokeCall& call, std::string_view key, const json& v);

template <>
Result<uint32_t> convert<uint32_t>(const InvokeCall& call, std::string_view key, const json& v) {
  // 7 converts. -1 and 4294967296 are integers, so they get "invalid value: integer `-1`, expected
  // u32"; 1.5 gets "invalid type: floating point `1.5`, expected u32".
  if (auto n = whole_number(v); n && *n <= 0xFFFFFFFFull) return static_cast<uint32_t>(*n);
  if (v.is_number_integer()) {
    return invalid(call, key, "invalid value: integer `" + v.dump() + "`, expected u32");
  }
  return invalid(call, key, mismatch(v, "u32"));
}

template <>
Result<std::string> convert<std::string>(const InvokeCall& call, std::string_view key, const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return invalid(call, key, mismatch(v, "a string"));
}

template <>
Result<bool> convert<bool>(const InvokeCall& call, std::string_view key, const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid(call, key, mismatch(v, "a boolean"));
}

template <>
Result<Bytes> convert<Bytes>(const InvokeCall& call, std::string_view key, const json& v) {
  if (!v.is_array()) return invalid(call, key, mismatch(v, "a sequence of bytes"));
  Bytes out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto n = whole_number(item);
    // For [1, 256] the error names the integer 256 with "expected u8"; for ["a"] it is a type
    // mismatch naming the string.
    if (!n || *n > 255) {
      if (item.is_number_integer())
        return invalid(call, key, "invalid value: integer `" + item.dump() + "`, expected u8");
      return invalid(call, key, mismatch(item, "u8"));
    }
    out.push_back(static_cast<uint8_t>(*n));
  }
  return out;
}

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using inner = T;
};

}  // namespace

Result<std::string> invoke_window(const InvokeCall& call) {
  // Rejects an empty label, a call without an app, or a label the app no longer finds as a
  // web-view window.
  if (call.window_label.empty() || call.app == nullptr || !call.app->find_webview_window(call.window_label)) {
    return make_error("the calling web view is not a web-view window");
  }
  return call.window_label;
}

template <class T>
Result<T> invoke_arg(const InvokeCall& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return found.error();
  const json* v = *found;
  if constexpr (Optional<T>::value) {
    using Inner = typename Optional<T>::inner;
    // A missing key or a null gives an empty optional.
    if (v == nullptr || v->is_null()) return T{};
    auto inner = convert<Inner>(call, key, *v);
    if (!inner) return inner.error();
    return T{std::move(inner).value()};
  } else {
    // A required key that is present but null reaches convert, which rejects it as "invalid type:
    // null".
    if (v == nullptr) return missing(call, key);
    return convert<T>(call, key, *v);
  }
}

// These instantiations match the extern declarations in the header; convert has no definition for
// any other T.
template Result<uint32_t> invoke_arg<uint32_t>(const InvokeCall&, std::string_view);
template Result<std::string> invoke_arg<std::string>(const InvokeCall&, std::string_view);
template Result<bool> invoke_arg<bool>(const InvokeCall&, std::string_view);
template Result<std::optional<std::string>> invoke_arg<std::optional<std::string>>(const InvokeCall&,
                                                                                   std::string_view);
template Result<std::optional<Bytes>> invoke_arg<std::optional<Bytes>>(const InvokeCall&, std::string_view);

}  // namespace velmora
