/*
 * Checks the brotli wrapper's encode and decode against each other: round trips of inputs from
 * empty to a megabyte, refusal of every cut, extended or corrupt stream, a cap on decoded size,
 * and encode settings out of range.
 */
#include "support/brotli/brotli.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmora::brotli {
namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed makes the same bytes on every run, and the few repeated words make the text
// compress well; the resize cuts the last word so the result is exactly `size` bytes.
Bytes text_like(size_t size) {
  std::mt19937 random(7);
  static const std::string words[] = {"velmora ", "window ", "badge ", "tray ", "\r\n", "icon ", "42 "};
  Bytes out;
  while (out.size() < size) {
    const std::string& w = words[random() % std::size(words)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(size);
  return out;
}

TEST(Brotli, RoundTripsWhateverTheRatio) {
  // From empty to output hundreds of times larger than the stream (the buffer grows from the stream's size).
  const std::vector<Bytes> inputs = {Bytes{}, Bytes{'x'}, text_like(100000), Bytes(1 << 20, 0)};
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    const std::optional<Bytes> stream = encode(input);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(decode(*stream), input);
  }
}

TEST(Brotli, TruncatedOrDamagedStreamsGiveNone) {
  const Bytes input = text_like(5000);
  const Bytes stream = *encode(input);
  // Every prefix, from zero bytes to one short of the whole, must fail, so decode has to notice a
  // stream that ends early rather than return what it has so far.
  for (size_t length = 0; length < stream.size(); ++length) {
    EXPECT_FALSE(decode(std::span(stream).first(length)).has_value()) << "prefix of " << length << " bytes";
  }
  Bytes trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(decode(trailing).has_value());
  // Bytes that do not form a brotli stream (the brotli tool rejects them as corrupt too).
  EXPECT_FALSE(decode(Bytes{0x11, 0xFF, 0xFF, 0xFF}).has_value());
}

// The limit is inclusive: 4096 decoded bytes pass with a limit of 4096, while 4095 fails, and so
// does 0 for any non-empty output.
TEST(Brotli, OutputBeyondTheLimitGivesNone) {
  const Bytes input(4096, 'a');
  const Bytes stream = *encode(input);
  EXPECT_EQ(decode(stream, 4096), input);
  EXPECT_FALSE(decode(stream, 4095).has_value());
  EXPECT_FALSE(decode(stream, 0).has_value());
}

// 12 and -1 lie just outside 0 to 11 for the second argument, and 9 and 25 just outside 10 to 24
// for the third; 0 with 10 still round-trips.
TEST(Brotli, EncodeRefusesSettingsOutOfRange) {
  const Bytes input = {1, 2, 3};
  EXPECT_FALSE(encode(input, 12).has_value());
  EXPECT_FALSE(encode(input, -1).has_value());
  EXPECT_FALSE(encode(input, 11, 9).has_value());
  EXPECT_FALSE(encode(input, 11, 25).has_value());
  EXPECT_EQ(decode(*encode(input, 0, 10)), input);
}

}  // namespace
}  // namespace velmora::brotli
