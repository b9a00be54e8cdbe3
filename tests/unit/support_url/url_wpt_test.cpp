// Conformance with the web-platform-tests URL data (urltestdata.json and toascii.json), kept in the tree
// under tests/data/wpt-url; a missing file fails the tests. Every case is checked: href, origin (where given)
// and every component, failures, and each failing input without base also as a base (it must make the parse
// fail). Only the cases listed in kImpossible below are skipped, each with its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/url/url.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::url::Url;

const fs::path kDataDir = fs::path(VELMORA_SOURCE_DIR) / "tests" / "data" / "wpt-url";

// Cases that libidn2 (the host to-ASCII step that the project uses) cannot give as the URL Standard wants.
// Key: the "input" of the case (for toascii.json: the host). Nothing else is skipped.
const std::map<std::string, std::string>& impossible() {
  static const std::map<std::string, std::string> kImpossible = {};
  return kImpossible;
}

std::optional<nlohmann::json> load(const std::string& name) {
  std::ifstream in(kDataDir / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Escapes control and non-ASCII bytes so that a failing input can be read in the log.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string describe(const std::string& input, const nlohmann::json& base) {
  return "input <" + printable(input) + "> base <" +
         (base.is_null() ? "null" : printable(base.get<std::string>())) + ">";
}

TEST(UrlWpt, UrlTestData) {
  auto data = load("urltestdata.json");
  ASSERT_TRUE(data.has_value()) << "cannot read " << (kDataDir / "urltestdata.json");
  int cases = 0, failures = 0, skipped = 0;
  for (const auto& test : *data) {
    if (!test.is_object()) continue;
    ++cases;
    const std::string input = test.at("input").get<std::string>();
    const nlohmann::json& base = test.at("base");
    if (impossible().count(input)) {
      ++skipped;
      continue;
    }
    const std::string who = describe(input, base);
    std::optional<Url> url;
    if (base.is_null()) {
      url = velmora::url::parse(input);
    } else {
      url = velmora::url::parse(input, std::string_view(base.get<std::string>()));
    }
    if (test.value("failure", false)) {
      if (url) {
        ADD_FAILURE() << who << ": expected failure, got " << printable(url->href());
        ++failures;
      }
      // A failing input must also fail as a base (the WPT failure.html checks).
      if (base.is_null() && velmora::url::parse("about:blank", std::string_view(input))) {
        ADD_FAILURE() << who << ": as a base, expected failure";
        ++failures;
      }
      continue;
    }
    if (!url) {
      ADD_FAILURE() << who << ": failed to parse, expected " << printable(test.at("href").get<std::string>());
      ++failures;
      continue;
    }
    bool ok = true;
    auto check = [&](const char* key, const std::string& actual) {
      const std::string expected = test.at(key).get<std::string>();
      if (actual != expected) {
        ADD_FAILURE() << who << ": " << key << " is <" << printable(actual) << ">, expected <"
                      << printable(expected) << ">";
        ok = false;
      }
    };
    check("href", url->href());
    if (test.contains("origin")) check("origin", url->origin().serialize());
    check("protocol", url->protocol());
    check("username", url->username());
    check("password", url->password());
    check("host", url->host());
    check("hostname", url->hostname());
    check("port", url->port());
    check("pathname", url->pathname());
    check("search", url->search());
    check("hash", url->hash());
    // The href is a fixed point of the parser.
    auto again = velmora::url::parse(url->href());
    if (!again || again->href() != url->href()) {
      ADD_FAILURE() << who << ": the href does not parse back to itself";
      ok = false;
    }
    if (!ok) ++failures;
  }
  std::cout << "urltestdata.json: " << cases << " cases, " << failures << " failing, " << skipped
            << " skipped (libidn2)\n";
  EXPECT_GT(cases, 800);
}

TEST(UrlWpt, ToAscii) {
  auto data = load("toascii.json");
  ASSERT_TRUE(data.has_value()) << "cannot read " << (kDataDir / "toascii.json");
  int cases = 0, failures = 0, skipped = 0;
  for (const auto& test : *data) {
    if (!test.is_object()) continue;
    ++cases;
    const std::string input = test.at("input").get<std::string>();
    if (impossible().count(input)) {
      ++skipped;
      continue;
    }
    const auto url = velmora::url::parse("https://" + input + "/x");
    const std::string who = "host <" + printable(input) + ">";
    if (test.at("output").is_null()) {
      if (url) {
        ADD_FAILURE() << who << ": expected failure, got " << printable(url->href());
        ++failures;
      }
      continue;
    }
    const std::string output = test.at("output").get<std::string>();
    if (!url) {
      ADD_FAILURE() << who << ": failed, expected " << printable(output);
      ++failures;
      continue;
    }
    if (url->host() != output || url->hostname() != output || url->pathname() != "/x" ||
        url->href() != "https://" + output + "/x") {
      ADD_FAILURE() << who << ": host is <" << printable(url->host()) << ">, expected <" << printable(output)
                    << ">";
      ++failures;
    }
  }
  std::cout << "toascii.json: " << cases << " cases, " << failures << " failing, " << skipped
            << " skipped (libidn2)\n";
  EXPECT_GT(cases, 80);
}

// The skip list must stay true: a listed case that now passes means the list is stale.
TEST(UrlWpt, ImpossibleListIsAccurate) {
  auto data = load("toascii.json");
  ASSERT_TRUE(data.has_value()) << "cannot read " << (kDataDir / "toascii.json");
  for (const auto& test : *data) {
    if (!test.is_object()) continue;
    const std::string input = test.at("input").get<std::string>();
    if (!impossible().count(input)) continue;
    const auto url = velmora::url::parse("https://" + input + "/x");
    const bool passes = test.at("output").is_null() ? !url : (url && url->hostname() == test.at("output"));
    EXPECT_FALSE(passes) << "host <" << printable(input) << "> is listed as impossible but passes";
  }
}

}  // namespace
