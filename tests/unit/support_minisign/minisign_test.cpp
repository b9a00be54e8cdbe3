/*
 * Tests the minisign key and signature parsers and the verifier, mostly against keys and signature
 * files made by the real minisign tool. The Minisign fixture makes a fresh key pair for each test
 * and parses its public file into pub. Its check() helper parses a signature file and then
 * verifies a message against pub, so a parse error and a failed signature both come back as a
 * failed Result. The parameterised suite damages one line of a real signature file at a time. Key
 * id text, public key lines and base64 are also checked without the tool.
 */
#include "support/minisign/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include <string>

#include "minisign_tool.hpp"

namespace velmora {
namespace {

using testing::MinisignTool;

// A view of the string's own bytes, not a copy: it is valid only while `s` lives, which for a
// temporary such as bytes_of("m") is the end of the full expression.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Replaces line `index` (from 0) of a file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    auto end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& file, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  // The line comes back without its '\n'; for the last line with no line end, the count npos -
  // start simply runs to the end.
  return file.substr(start, file.find('\n', start) - start);
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp skips the test body too, so no test runs without a key.
    if (!MinisignTool::available()) GTEST_SKIP() << "the minisign tool is not installed";
    auto made = tool.make_key("a");
    ASSERT_TRUE(made.has_value()) << "minisign -G failed";
    key = *made;
    auto parsed = minisign::parse_public_key_file(key.public_file);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    pub = *parsed;
  }

  // A parse failure returns before verify, so a malformed file never reaches the signature check.
  Result<void> check(const std::string& signature_file, const std::string& message) {
    auto sig = minisign::parse_signature_file(signature_file);
    if (!sig) return sig.error();
    return minisign::verify(pub, *sig, bytes_of(message));
  }

  MinisignTool tool;
  MinisignTool::KeyPair key;
  minisign::PublicKey pub;
};

TEST_F(Minisign, AcceptsThePrehashedAndTheLegacyFormsTheToolMakes) {
  // The length is given because the text holds a NUL, which would otherwise end the string: 7 + 1
  // + 5 + 1 = 14 bytes.
  const std::string message = std::string("package\0bytes\xff", 14);
  for (bool legacy : {false, true}) {
    auto sig = tool.sign(key, message, "timestamp:1\tfile:app.exe", legacy);
    ASSERT_TRUE(sig.has_value());
    auto parsed = minisign::parse_signature_file(*sig);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->algorithm, legacy ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tfile:app.exe");
    EXPECT_EQ(parsed->key_id, pub.key_id);
    auto verified = minisign::verify(pub, *parsed, bytes_of(message));
    EXPECT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error().message;
  }
}

TEST_F(Minisign, AnEmptyMessageVerifies) {
  auto sig = tool.sign(key, "", "empty");
  ASSERT_TRUE(sig.has_value());
  auto verified = check(*sig, "");
  EXPECT_TRUE(verified.ok()) << verified.error().message;
}

TEST_F(Minisign, RefusesAChangedMessageInBothForms) {
  for (bool legacy : {false, true}) {
    auto sig = tool.sign(key, "the package", "c", legacy);
    ASSERT_TRUE(sig.has_value());
    EXPECT_FALSE(check(*sig, "the packagE").ok()) << legacy;
    EXPECT_FALSE(check(*sig, "the package ").ok()) << legacy;
  }
}

TEST_F(Minisign, RefusesAChangedTrustedCommentAsTheToolDoes) {
  auto sig = tool.sign(key, "m", "timestamp:1\tversion:1.0.8");
  ASSERT_TRUE(sig.has_value());
  auto changed = with_line(*sig, 2, "trusted comment: timestamp:1\tversion:1.0.9");
  auto verified = check(changed, "m");
  ASSERT_FALSE(verified.ok());
  EXPECT_NE(verified.error().message.find("trusted comment"), std::string::npos) << verified.error().message;
  EXPECT_FALSE(tool.tool_verifies(key.public_file, "m", changed));
  EXPECT_TRUE(tool.tool_verifies(key.public_file, "m", *sig));
}

TEST_F(Minisign, RefusesASignatureOfAnotherKey) {
  auto other = tool.make_key("b");
  ASSERT_TRUE(other.has_value());
  auto sig = tool.sign(*other, "m", "c");
  ASSERT_TRUE(sig.has_value());
  auto verified = check(*sig, "m");
  ASSERT_FALSE(verified.ok());
  EXPECT_NE(verified.error().message.find("signed with key"), std::string::npos);

  // The same signature with this key's id in place of its own: the key id alone lets nothing through.
  auto other_pub = minisign::parse_public_key_file(other->public_file);
  ASSERT_TRUE(other_pub.ok());
  auto parsed = minisign::parse_signature_file(*sig);
  ASSERT_TRUE(parsed.ok());
  // With the ids made to match, the key id check passes, so only the signature check can refuse;
  // the last line shows the same signature verifies with its own key.
  parsed->key_id = pub.key_id;
  EXPECT_FALSE(minisign::verify(pub, *parsed, bytes_of("m")).ok());
  EXPECT_TRUE(minisign::verify(*other_pub, *minisign::parse_signature_file(*sig), bytes_of("m")).ok());
}

TEST(MinisignKeyId, IsWrittenWithoutLeadingZeros) {
  // The eight bytes are read with the first as the least significant, in upper-case hex, so the
  // top byte 0x08 is written "8", not "08".
  EXPECT_EQ(minisign::key_id_text({0x3B, 0x87, 0x3E, 0x74, 0x11, 0xA9, 0xC3, 0x08}), "8C3A911743E873B");
  EXPECT_EQ(minisign::key_id_text({0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
  EXPECT_EQ(minisign::key_id_text({}), "0");
}

TEST_F(Minisign, KeyIdTextIsTheOneTheToolWritesInTheComment) {
  EXPECT_EQ(line_of(key.public_file, 0),
            "untrusted comment: minisign public key " + minisign::key_id_text(pub.key_id));
}

TEST_F(Minisign, ReadsWindowsLineEndsAndAFileWithoutTheLastLineEnd) {
  auto sig = tool.sign(key, "m", "c");
  ASSERT_TRUE(sig.has_value());
  std::string crlf;
  // Every '\n' becomes "\r\n"; the substr below drops the file's final line end.
  for (char c : *sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(crlf, "m").ok());
  std::string unterminated = sig->substr(0, sig->size() - 1);
  EXPECT_TRUE(check(unterminated, "m").ok());
  auto pub_crlf =
      minisign::parse_public_key_file(line_of(key.public_file, 0) + "\r\n" + line_of(key.public_file, 1));
  ASSERT_TRUE(pub_crlf.ok());
  EXPECT_EQ(pub_crlf->key, pub.key);
}

struct BadFile {
  const char* name;
  std::size_t line;         // the line replaced
  std::string replacement;  // "" with line 99: the file cut after two lines
};

// Google Test calls this to print a parameter, so failures name the case rather than dumping the
// struct's bytes.
void PrintTo(const BadFile& c, std::ostream* os) {
  *os << c.name;
}

class MinisignBadSignatureFile : public Minisign, public ::testing::WithParamInterface<BadFile> {};

TEST_P(MinisignBadSignatureFile, IsRefusedWhenRead) {
  const BadFile& c = GetParam();
  auto sig = tool.sign(key, "m", "c");
  ASSERT_TRUE(sig.has_value());
  std::string file;
  if (c.line == 99) {
    file = line_of(*sig, 0) + "\n" + line_of(*sig, 1) + "\n";
  } else {
    std::string replacement = c.replacement;
    // "{sig}" stands for the signature line with its algorithm id replaced.
    if (replacement.rfind("alg:", 0) == 0) {
      auto raw = minisign::base64_decode(line_of(*sig, 1));
      ASSERT_TRUE(raw.ok());
      (*raw)[0] = static_cast<uint8_t>(replacement[4]);
      (*raw)[1] = static_cast<uint8_t>(replacement[5]);
      // The buffer holds the text and its NUL for up to 147 raw bytes; sodium_bin2base64
      // NUL-terminates, and strlen trims to the text.
      std::string b64(200, '\0');
      b64.resize(std::strlen(sodium_bin2base64(b64.data(), b64.size(), raw->data(), raw->size(),
                                               sodium_base64_VARIANT_ORIGINAL)));
      replacement = b64;
    }
    file = with_line(*sig, c.line, replacement);
  }
  // Each damaged file must fail while parsing, before any verification.
  EXPECT_FALSE(minisign::parse_signature_file(file).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignBadSignatureFile,
    ::testing::Values(
        BadFile{"only_two_lines", 99, ""},
        BadFile{"trusted_comment_without_its_prefix", 2, "trusted comment:c"},
        BadFile{"untrusted_prefix_on_the_trusted_line", 2, "untrusted comment: c"},
        BadFile{"unknown_algorithm", 1, "alg:EX"}, BadFile{"lower_case_algorithm", 1, "alg:ed"},
        BadFile{"signature_line_not_base64", 1, "RW$$"},
        BadFile{"signature_line_too_short", 1, "RUSgL4H9BSHfd27l"},
        BadFile{"global_signature_too_short", 3, "AAAA"},
        BadFile{"global_signature_with_a_space", 3,
                " 67uRCcQTRwiUP9EQx0q0uhsFgiomoVyfe7I3FN2vwsRFtUbYC1vRH3h52d9/bgqS3MzQEnoOlPWFLx8s+RAGAg=="}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MinisignPublicKey, ReadsTheKeyIdOfAKnownKey) {
  // A key line and the id its comment names.
  auto key = minisign::parse_public_key("RWQ7hz50EanDmA9BBXmbmxW64SDBxjS9QXAbaM6sUD0njy9ts/dHD3PW");
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(minisign::key_id_text(key->key_id), "98C3A911743E873B");
}

TEST(MinisignPublicKey, RefusesMalformedKeys) {
  // A signature line (74 bytes), a key of another algorithm, a cut key, and text after the key lines.
  EXPECT_FALSE(minisign::parse_public_key(
                   "RUSgL4H9BSHfd27l+S5tJjQqj4ZWDopeM6dQQ4sPIbKtX4ohd7dsJsKTa1aRtUL3SMqeAGxEbzXGP3w5tXyf/"
                   "wJIoMao70EaoAc=")
                   .ok());
  EXPECT_FALSE(minisign::parse_public_key("RXQ7hz50EanDmA9BBXmbmxW64SDBxjS9QXAbaM6sUD0njy9ts/dHD3PW").ok());
  EXPECT_FALSE(minisign::parse_public_key("RWQ7hz50EanDmA9BBXmbmxW64SDBxjS9QXAbaM6sUD0njy9ts/dH").ok());
  EXPECT_FALSE(
      minisign::parse_public_key_file("c\nRWQ7hz50EanDmA9BBXmbmxW64SDBxjS9QXAbaM6sUD0njy9ts/dHD3PW\nx\n")
          .ok());
  // A lone key line with no comment line before it is refused, as is a third line after the key.
  EXPECT_FALSE(
      minisign::parse_public_key_file("RWQ7hz50EanDmA9BBXmbmxW64SDBxjS9QXAbaM6sUD0njy9ts/dHD3PW").ok());
}

TEST(MinisignBase64, DecodesOnlyPaddedStandardBase64) {
  auto ok = minisign::base64_decode("aGk=");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "hi");
  EXPECT_FALSE(minisign::base64_decode("aGk").ok());
  EXPECT_FALSE(minisign::base64_decode("aGk=\n").ok());
  EXPECT_FALSE(minisign::base64_decode("aG-=").ok());
  // Empty text decodes to no bytes and succeeds, while a missing '=', a trailing newline and the
  // '-' of the URL alphabet are refused.
  EXPECT_TRUE(minisign::base64_decode("").ok());
}

}  // namespace
}  // namespace velmora
