// bench-url: how long the URL parser takes, in nanoseconds per input byte. Parses every WPT URL input (from
// tests/data/wpt-url in the tree) and large generated inputs at 100 KB and 1 MB, so that the cost per byte at
// the two sizes shows that parsing is linear. No assertions: it prints numbers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/url/url.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs fn repeatedly for at least min_seconds (and at least 3 times); gives the fastest run in nanoseconds.
double best_ns(const std::function<void()>& fn, double min_seconds = 0.3) {
  // Starts at 1e30 so the first run always replaces it. The minimum, not the mean, is kept, so
  // runs slowed by other work on the machine drop out.
  double best = 1e30;
  const auto start = Clock::now();
  int runs = 0;
  // At least three runs even when one run alone passes min_seconds: with the default 0.3, a 0.5 s
  // run still gives three runs, about 1.5 s in all.
  while (runs < 3 || std::chrono::duration<double>(Clock::now() - start).count() < min_seconds) {
    const auto t0 = Clock::now();
    fn();
    const auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    ++runs;
  }
  return best;
}

// Each parse result feeds this total and main's exit status depends on it, so the parses being
// timed have an observable result.
size_t sink = 0;  // keeps the results alive

void consume(const std::optional<velmora::url::Url>& url) {
  sink += url ? url->href().size() : 1;
}

std::string repeat(std::string_view unit, size_t bytes) {
  std::string out;
  // Leaves room for one whole unit past the target, so the last append does not reallocate.
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  // Cuts to exactly bytes, possibly through a unit: unit "./" with bytes 5 appends three times to
  // 6 bytes and keeps "././.".
  out.resize(bytes);
  return out;
}

// False when the data cannot be read.
bool wpt() {
  const std::filesystem::path file =
      std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "data" / "wpt-url" / "urltestdata.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench-url: cannot read %s\n", file.string().c_str());
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::pair<std::string, std::optional<std::string>>> cases;
  size_t bytes = 0;
  for (const auto& test : nlohmann::json::parse(text.str())) {
    // Entries that are not objects are skipped; only objects become cases.
    if (!test.is_object()) continue;
    std::optional<std::string> base;
    // A base that is not a string, such as null, leaves the case without one, parsed by the
    // one-argument parse.
    if (test.at("base").is_string()) base = test.at("base").get<std::string>();
    cases.emplace_back(test.at("input").get<std::string>(), base);
    bytes += cases.back().first.size() + (base ? base->size() : 0);
  }
  // All cases are parsed in one timed run, so ns is the fastest pass over the whole set.
  const double ns = best_ns([&] {
    for (const auto& [input, base] : cases) {
      if (base) {
        consume(velmora::url::parse(input, std::string_view(*base)));
      } else {
        consume(velmora::url::parse(input));
      }
    }
  });
  std::printf("WPT inputs: %zu cases, %zu bytes (input + base): %.0f ns per case, %.2f ns/byte\n",
              cases.size(), bytes, ns / static_cast<double>(cases.size()), ns / static_cast<double>(bytes));
  return true;
}

struct Large {
  const char* name;
  std::function<std::string(size_t)> make;
};

}  // namespace

int main() {
  if (!wpt()) return 1;
  // Each generator returns an input of about n bytes: the repeated part is n bytes plus a short
  // fixed prefix or suffix, or, for the long-label IDN case, whole labels until the host reaches
  // n.
  const std::vector<Large> cases = {
      {"path characters (https://h/ + a..z/)",
       [](size_t n) { return "https://h/" + repeat("abcdefghijklmnopqrstuvwxyz/", n); }},
      {"path needing escapes (\" <>{}^` and U+00E9)",
       [](size_t n) { return "https://h/" + repeat("\" <>{}^`\xC3\xA9", n); }},
      {"query (https://h/? + k=v&)", [](size_t n) { return "https://h/?" + repeat("key=value&", n); }},
      {"fragment", [](size_t n) { return "https://h/#" + repeat("frag ment", n); }},
      {"a/../ segments", [](size_t n) { return "https://h/" + repeat("a/../", n); }},
      {"./ segments", [](size_t n) { return "https://h/" + repeat("./", n); }},
      {"userinfo with @", [](size_t n) { return "https://" + repeat("u@", n) + "h/"; }},
      {"ASCII host", [](size_t n) { return "https://" + repeat("abcdefghi.", n) + "com/"; }},
      {"IDN host (U+00E9 labels)",
       [](size_t n) { return "https://" + repeat("\xC3\xA9t\xC3\xA9.", n) + "com/"; }},
      {"IDN host, long labels (worst case, 1000 B)",
       [](size_t n) {
         std::string label;
         // Each pass adds five bytes, "ab" and one three-byte UTF-8 character whose code point
         // rises by one, so the label stops at exactly 1000 bytes after 200 passes.
         for (char32_t cp = 0x4E00; label.size() < 1000; ++cp) {
           label += "ab";
           label.push_back(static_cast<char>(0xE0 | (cp >> 12)));
           label.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
           label.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
         }
         std::string host;
         while (host.size() < n) host += label + ".";
         return "https://" + host + "com/";
       }},
      {"opaque path", [](size_t n) { return "sc:" + repeat("opaque path ", n); }},
      {"invalid UTF-8", [](size_t n) { return "https://h/" + repeat("\xED\xA0\x80\xFF", n); }},
      {"leading/trailing spaces and tabs",
       [](size_t n) { return repeat(" \t", n / 2) + "https://h/" + repeat("\t ", n / 2); }},
  };
  std::printf("\n%-46s %12s %12s %12s %8s\n", "large input", "100 KB ns/B", "1 MB ns/B", "4 MB ns/B",
              "1M/100K");
  for (const auto& c : cases) {
    double per_byte[3];
    const size_t sizes[3] = {100 * 1024, 1024 * 1024, 4 * 1024 * 1024};
    for (int i = 0; i < 3; ++i) {
      // Built outside the timed lambda, so generating the input is not counted; the per-byte
      // figure divides by the real input length, prefix included.
      const std::string input = c.make(sizes[i]);
      // A shorter minimum time than the WPT run; each large input is parsed alone, once per timed
      // run.
      const double ns = best_ns([&] { consume(velmora::url::parse(input)); }, 0.2);
      per_byte[i] = ns / static_cast<double>(input.size());
    }
    // The last column compares only the 1 MB and 100 KB figures; the 4 MB figure is printed but
    // left out of the ratio.
    std::printf("%-46s %12.2f %12.2f %12.2f %8.2f\n", c.name, per_byte[0], per_byte[1], per_byte[2],
                per_byte[1] / per_byte[0]);
  }
  std::printf(
      "\n(1M/100K = cost per byte at 1 MB / at 100 KB; about 1 means linear. Inputs whose output is several\n"
      " times larger than the input leave the CPU caches at 1 MB and cost a little more per byte there.)\n");
  return sink == 0 ? 1 : 0;
}
