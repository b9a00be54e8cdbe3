/*
 * Tests how arguments of an IPC call are read. invoke_arg<T> looks up a named key in the call's
 * JSON payload and converts it to T. On failure it returns an error whose message starts with the
 * argument and command names, followed by a description of the mismatch. invoke_window reports the
 * calling window. call_with builds a call from a command name and payload, and the parameterised
 * WholeNumber suite runs one case per payload text.
 */
#include <gtest/gtest.h>

#include "platform/invoke_args.hpp"

namespace velmora {
namespace {

InvokeCall call_with(const char* command, json args) {
  InvokeCall call;
  call.name = command;
  call.payload = std::move(args);
  return call;
}

struct WholeNumberCase {
  const char* args;
  bool ok;
  uint32_t value;
  const char* reason;  // expected rejection text when not ok
};

class WholeNumber : public ::testing::TestWithParam<WholeNumberCase> {};

TEST_P(WholeNumber, IsReadOrRejectedWithTheFrameworkText) {
  const auto& c = GetParam();
  // Every case reads key n of command badge, so the prefix of each expected message stays the
  // same.
  auto call = call_with("badge", json::parse(c.args));
  auto n = invoke_arg<uint32_t>(call, "n");
  ASSERT_EQ(n.ok(), c.ok) << c.args;
  if (c.ok) {
    EXPECT_EQ(*n, c.value);
  } else {
    EXPECT_EQ(n.error().message, c.reason);
  }
}

// Accepted u32 values run from 0 to 4294967295. One past that, or a negative number, is an invalid
// value, and any float literal, even 5.0 or 5e0, is an invalid type. A payload that is not an
// object, like [1], counts as a missing key, and 5e0 is echoed back as 5.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeNumber,
    ::testing::Values(
        WholeNumberCase{R"({"n": 0})", true, 0, ""}, WholeNumberCase{R"({"n": 5})", true, 5, ""},
        WholeNumberCase{R"({"n": 4294967295})", true, 4294967295u, ""},
        WholeNumberCase{R"({})", false, 0,
                        "invalid args `n` for command `badge`: command badge missing required key n"},
        WholeNumberCase{R"([1])", false, 0,
                        "invalid args `n` for command `badge`: command badge missing required key n"},
        WholeNumberCase{
            R"({"n": 4294967296})", false, 0,
            "invalid args `n` for command `badge`: invalid value: integer `4294967296`, expected u32"},
        WholeNumberCase{R"({"n": -1})", false, 0,
                        "invalid args `n` for command `badge`: invalid value: integer `-1`, expected u32"},
        WholeNumberCase{
            R"({"n": 2.5})", false, 0,
            "invalid args `n` for command `badge`: invalid type: floating point `2.5`, expected u32"},
        WholeNumberCase{
            R"({"n": 5.0})", false, 0,
            "invalid args `n` for command `badge`: invalid type: floating point `5.0`, expected u32"},
        WholeNumberCase{
            R"({"n": 5e0})", false, 0,
            "invalid args `n` for command `badge`: invalid type: floating point `5.0`, expected u32"},
        WholeNumberCase{R"({"n": "5"})", false, 0,
                        "invalid args `n` for command `badge`: invalid type: string \"5\", expected u32"},
        WholeNumberCase{R"({"n": null})", false, 0,
                        "invalid args `n` for command `badge`: invalid type: null, expected u32"}));

TEST(InvokeArgs, OptionalArgumentsReadMissingAndNullAsNone) {
  auto missing = call_with("notify", json::object());
  auto nulls = call_with("notify", json::parse(R"({"url": null, "icon": null})"));
  // A missing key and an explicit null both read as an empty optional, for strings and for byte
  // arrays alike.
  for (auto* call : {&missing, &nulls}) {
    auto url = invoke_arg<std::optional<std::string>>(*call, "url");
    auto icon = invoke_arg<std::optional<Bytes>>(*call, "icon");
    ASSERT_TRUE(url.ok());
    ASSERT_TRUE(icon.ok());
    EXPECT_FALSE(url->has_value());
    EXPECT_FALSE(icon->has_value());
  }
  // A present optional argument of the wrong type still rejects.
  auto wrong = call_with("notify", json::parse(R"({"icon": "abc"})"));
  auto icon = invoke_arg<std::optional<Bytes>>(wrong, "icon");
  ASSERT_FALSE(icon.ok());
  // rfind at position 0 only checks that the message starts with this prefix, leaving the rest of
  // the wording open.
  EXPECT_EQ(icon.error().message.rfind("invalid args `icon` for command `notify`: ", 0), 0u);
}

TEST(InvokeArgs, ByteArraysHoldWholeNumbersUpTo255) {
  auto ok = call_with("notify", json::parse(R"({"icon": [0, 1, 255]})"));
  auto bytes = invoke_arg<std::optional<Bytes>>(ok, "icon");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(**bytes, (Bytes{0, 1, 255}));
  // Each element must be an integer from 0 to 255. Out-of-range numbers, floats, strings and an
  // object with numeric keys are all rejected.
  for (const char* bad : {R"({"icon": [256]})", R"({"icon": [-1]})", R"({"icon": [1.5]})",
                          R"({"icon": ["1"]})", R"({"icon": {"0": 1}})"}) {
    auto call = call_with("notify", json::parse(bad));
    EXPECT_FALSE(invoke_arg<std::optional<Bytes>>(call, "icon").ok()) << bad;
  }
}

TEST(InvokeArgs, TextsAndBooleansAreTyped) {
  // There is no coercion between types: the string "true" is not a boolean and the integer 5 is
  // not a string.
  auto call = call_with("dl_ask", json::parse(R"({"on": "true", "id": 5})"));
  auto on = invoke_arg<bool>(call, "on");
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().message,
            "invalid args `on` for command `dl_ask`: invalid type: string \"true\", expected a boolean");
  auto id = invoke_arg<std::string>(call, "id");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message,
            "invalid args `id` for command `dl_ask`: invalid type: integer `5`, expected a string");
}

TEST(InvokeArgs, ABytesPayloadIsRejectedForEveryKey) {
  InvokeCall call;
  call.name = "badge";
  // A raw byte payload has no keys, so every keyed read fails, optional ones included, with a
  // message that says so.
  call.payload = Bytes{1, 2, 3};
  auto n = invoke_arg<uint32_t>(call, "n");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message,
            "invalid args `n` for command `badge`: command badge expected a value for key n but the IPC call "
            "used a "
            "bytes payload");
  EXPECT_FALSE(invoke_arg<std::optional<std::string>>(call, "url").ok());
}

TEST(InvokeArgs, ACallerThatIsNoWindowIsRejected) {
  InvokeCall call;
  // A call built with only a name has no calling window, so invoke_window fails instead of
  // inventing one.
  call.name = "win_min";
  auto window = invoke_window(call);
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error().message, "the calling web view is not a web-view window");
}

}  // namespace
}  // namespace velmora
