/*
 * Wraps the Brotli library for whole-buffer decoding with an output cap and for one-shot encoding.
 * Both run the library's streaming call in a loop. The library state is held in a unique_ptr, so
 * every return path frees it.
 */
#include "support/brotli/brotli.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace velmora::brotli {

namespace {

// Lets unique_ptr free each state with the library's own destroy call.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
struct EncoderDeleter {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<uint8_t>> decode(std::span<const uint8_t> stream, size_t limit) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::vector<uint8_t> out;
  // Starts with one output byte per input byte, kept between 1 and the limit. A limit of 0 uses 1
  // as the upper bound because clamp needs low <= high, so with limit 0 only an empty output can
  // pass.
  out.resize(std::clamp<size_t>(stream.size(), 1, limit == 0 ? 1 : limit));
  size_t produced = 0;

  const uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  for (;;) {
    uint8_t* next_out = out.data() + produced;
    size_t avail_out = out.size() - produced;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    // produced counts all output so far, and any count above limit is rejected.
    if (produced > limit) return std::nullopt;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: {
        if (out.size() > limit) return std::nullopt;  // the limit is full and the stream wants more
        // Doubles while that stays within the limit, then jumps to limit + 1, so one extra byte
        // exposes an over-long stream. With limit 100 and a 10-byte input the buffer goes 10, 20,
        // 40, 80, then 101. An output of 101 bytes is rejected by the check above, while one of
        // exactly 100 is returned.
        const size_t grown = out.size() <= limit / 2 ? out.size() * 2 : limit + 1;
        out.resize(grown);
        break;
      }
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: the stream is truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<uint8_t>> encode(std::span<const uint8_t> data, int quality, int window) {
  // Quality or window bits outside the library's ranges give none before any state is created.
  if (quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY) return std::nullopt;
  if (window < BROTLI_MIN_WINDOW_BITS || window > BROTLI_MAX_WINDOW_BITS) return std::nullopt;
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, static_cast<uint32_t>(window));
  // The size hint is capped at UINT32_MAX because the parameter is 32-bit.
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<uint32_t>(std::min<size_t>(data.size(), UINT32_MAX)));

  std::vector<uint8_t> out;
  const uint8_t* next_in = data.data();
  size_t avail_in = data.size();
  uint8_t chunk[16384];
  for (;;) {
    uint8_t* next_out = chunk;
    size_t avail_out = sizeof chunk;
    // Every pass uses FINISH, since all input is given at once. Each pass writes at most one
    // chunk.
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr)) {
      return std::nullopt;
    }
    // Only the bytes this pass wrote, from chunk up to next_out, are appended.
    out.insert(out.end(), chunk, next_out);
    // Loops until the encoder reports the stream finished, so even an empty input yields a
    // complete stream.
    if (BrotliEncoderIsFinished(state.get())) return out;
  }
}

}  // namespace velmora::brotli
