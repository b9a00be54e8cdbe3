// The updater service's rules: the manifest address, the manifest, the platform entry, the version order and
// the package's signature.
#include "platform/updater.hpp"

#include <gtest/gtest.h>

#include "context/config.hpp"
#include "platform/memory/memory_backend.hpp"
#include "release.hpp"

namespace velmora {
namespace {

using testing::kManifestUrl;
using testing::kPackageUrl;
using testing::manifest_for;
using testing::ReleaseHost;
using testing::Signer;

// The running version given to every updater built here. Releases must be newer than this to be
// offered.
const semver::Version kRunning = *semver::parse("1.0.7");
// These are 13 bytes with an embedded NUL, kept by the explicit length.
const std::string kPackage = std::string("MZ\x90\0installer", 13);

// Builds an Updater from the default settings with the test's key in them. Every HTTP request of
// the backend goes to the host, and the package is served with 200 unless a test changes it.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!signer.ready()) GTEST_SKIP() << "the minisign tool is not installed";
    json settings = updater_settings();
    settings["pubkey"] = signer.pubkey();
    auto built = updater_from_config(settings, kRunning);
    ASSERT_TRUE(built.ok()) << built.error().message;
    updater = *built;
    backend.set_http_handler([this](const HttpRequest& r) { return host.serve(r); });
    host.set_package(200, kPackage);
  }

  // Serves manifest with status 200 and runs one check. The result is an error, no update, or a
  // descriptor.
  Result<std::optional<UpdateDescriptor>> check(const json& manifest) {
    host.set_manifest(200, manifest.dump());
    return updater_check(backend, updater);
  }

  Signer signer;
  Updater updater;
  memory::MemoryBackend backend;
  ReleaseHost host;
};

// Checks what a successful check and download produce. The descriptor combines the manifest's
// fields with the running version, the key and the install mode from the settings.
TEST_F(UpdaterTest, FetchesTheManifestAndThePackageWithTheirHeaders) {
  auto found = check(manifest_for("1.0.8", signer.sign(kPackage)));
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  const UpdateDescriptor& update = **found;
  EXPECT_EQ(update.version, "1.0.8");
  EXPECT_EQ(update.current_version, "1.0.7");
  EXPECT_EQ(update.download_url, kPackageUrl);
  EXPECT_EQ(update.pubkey, signer.pubkey());
  EXPECT_EQ(update.install_mode, "passive");
  EXPECT_EQ(update.notes, "notes");
  EXPECT_EQ(update.pub_date, "2025-01-31T09:00:00Z");

  // The download returns the package bytes. A later test shows it also fails on a bad signature.
  auto bytes = updater_download(backend, update);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kPackage);

  auto seen = host.seen();
  // Exactly two requests are made, the manifest first and then the package.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url, kManifestUrl);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string agent(kUpdaterUserAgent);
  EXPECT_EQ(seen[0].headers, (Headers{{"Accept", "application/json"}, {"User-Agent", agent}}));
  EXPECT_EQ(seen[1].url, kPackageUrl);
  EXPECT_EQ(seen[1].headers, (Headers{{"Accept", "application/octet-stream"}, {"User-Agent", agent}}));
  // Each body has its cap: a manifest is small, a package may be large but not without end.
  EXPECT_EQ(seen[0].max_body_bytes, 1u << 20);
  EXPECT_EQ(seen[1].max_body_bytes, 1u << 30);
  // A host that trickles either body cannot hold the check: the manifest has two minutes in all, and the
  // package must move at least a kibibyte a second over each minute, however long it takes in all.
  using namespace std::chrono_literals;
  EXPECT_EQ(seen[0].total_timeout, 2min);
  // A total timeout of 0 ms here goes with no overall limit, and the low-speed rule bounds the
  // package instead.
  EXPECT_EQ(seen[1].total_timeout, 0ms);
  EXPECT_EQ(seen[1].low_speed_bytes, 1024);
  EXPECT_EQ(seen[1].low_speed_time, 60s);
}

// A manifest padded to exactly kManifestMaxBytes is still read, and one byte more fails the check.
// The signature "s" is never verified by a check alone.
TEST_F(UpdaterTest, AManifestLongerThanItsCapIsRefused) {
  const json manifest = manifest_for("1.0.8", "s");
  host.set_manifest(200, testing::padded_manifest(manifest, kManifestMaxBytes));
  auto at_cap = updater_check(backend, updater);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().message;
  EXPECT_TRUE(at_cap->has_value());
  host.set_manifest(200, testing::padded_manifest(manifest, kManifestMaxBytes + 1));
  EXPECT_FALSE(updater_check(backend, updater).ok());
}

struct VersionCase {
  const char* manifest;
  // None means the check succeeds but offers no update.
  std::optional<std::string> offered;  // the descriptor's version, or none: no update
};

class UpdaterVersions : public UpdaterTest, public ::testing::WithParamInterface<VersionCase> {};

// Each manifest version is compared with the running 1.0.7, and the descriptor keeps the version
// without any leading "v".
TEST_P(UpdaterVersions, OffersOnlyReleasesNewerThanTheRunningOne) {
  auto found = check(manifest_for(GetParam().manifest, "sig"));
  ASSERT_TRUE(found.ok()) << found.error().message;
  if (GetParam().offered) {
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, *GetParam().offered);
  } else {
    EXPECT_FALSE(found->has_value());
  }
}

// Any number of leading lowercase "v"s are stripped. A prerelease of 1.0.8 is newer, 1.0.7+2 is
// expected to be offered, and 1.0.7-beta ranks below 1.0.7 and is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterVersions,
    ::testing::Values(VersionCase{"1.0.8", "1.0.8"}, VersionCase{"v1.0.8", "1.0.8"},
                      VersionCase{"vvv1.0.8", "1.0.8"}, VersionCase{"1.0.8-beta.1", "1.0.8-beta.1"},
                      VersionCase{"1.0.7+2", "1.0.7+2"}, VersionCase{"2.0.0", "2.0.0"},
                      VersionCase{"1.0.7", std::nullopt}, VersionCase{"1.0.7-beta", std::nullopt},
                      VersionCase{"1.0.6", std::nullopt}, VersionCase{"0.99.99", std::nullopt}));

// A manifest read as invalid fails the check, entries and dates included.
TEST_F(UpdaterTest, RefusesInvalidManifests) {
  const json entry = {{"url", kPackageUrl}, {"signature", "s"}};
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{version"},
      {"not an object", "[\"1.0.8\"]"},
      {"no version", json{{"platforms", {{"windows-x86_64", entry}}}}.dump()},
      {"version not a text", json{{"version", 108}, {"url", kPackageUrl}, {"signature", "s"}}.dump()},
      {"version not semantic", json{{"version", "1.0"}, {"url", kPackageUrl}, {"signature", "s"}}.dump()},
      {"version with a capital V",
       json{{"version", "V1.0.8"}, {"url", kPackageUrl}, {"signature", "s"}}.dump()},
      {"notes not a text",
       json{{"version", "1.0.8"}, {"notes", 1}, {"url", kPackageUrl}, {"signature", "s"}}.dump()},
      {"pub_date not a date",
       json{{"version", "1.0.8"}, {"pub_date", "yesterday"}, {"url", kPackageUrl}, {"signature", "s"}}
           .dump()},
      {"pub_date without a zone", json{{"version", "1.0.8"},
                                       {"pub_date", "2025-01-31T09:00:00"},
                                       {"url", kPackageUrl},
                                       {"signature", "s"}}
                                      .dump()},
      {"pub_date on 30 February", json{{"version", "1.0.8"},
                                       {"pub_date", "2024-02-30T09:00:00Z"},
                                       {"url", kPackageUrl},
                                       {"signature", "s"}}
                                      .dump()},
      {"no platforms and no url", json{{"version", "1.0.8"}, {"signature", "s"}}.dump()},
      {"no platforms and no signature", json{{"version", "1.0.8"}, {"url", kPackageUrl}}.dump()},
      {"url not a URL", json{{"version", "1.0.8"}, {"url", "not a url"}, {"signature", "s"}}.dump()},
      {"platforms not an object", json{{"version", "1.0.8"}, {"platforms", json::array()}}.dump()},
      {"another platform's entry without a signature",
       json{{"version", "1.0.8"},
            {"platforms", {{"windows-x86_64-nsis", entry}, {"linux-x86_64", {{"url", kPackageUrl}}}}}}
           .dump()},
      {"an entry that is not an object",
       json{{"version", "1.0.8"}, {"platforms", {{"windows-x86_64-nsis", entry}, {"darwin-aarch64", "x"}}}}
           .dump()},
  };
  // The name is printed with a failure so it shows which case passed.
  for (const auto& [name, body] : cases) {
    host.set_manifest(200, body);
    auto found = updater_check(backend, updater);
    EXPECT_FALSE(found.ok()) << name;
  }
}

// Dates pass with a lowercase "t" and "z", a 60th second on a leap day, fractions of a second, and
// positive and negative offsets.
TEST_F(UpdaterTest, AcceptsRfc3339Dates) {
  for (const char* date : {"2025-01-31T09:00:00Z", "2024-02-29t23:59:60.123z", "2025-12-01T00:00:00+09:00",
                           "2025-06-15T12:30:45.5-03:30"}) {
    json m = manifest_for("1.0.8", "s");
    m["pub_date"] = date;
    auto found = check(m);
    ASSERT_TRUE(found.ok()) << date << ": " << found.error().message;
    EXPECT_TRUE(found->has_value()) << date;
  }
}

struct EntryCase {
  const char* name;
  json manifest;
  // None means the check must fail.
  std::optional<std::string> url;  // the chosen package address, or none: the check fails
};

void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdaterEntries : public UpdaterTest, public ::testing::WithParamInterface<EntryCase> {};

// The entry under windows-x86_64-nsis is taken first, then windows-x86_64. A top-level url and
// signature count only when there is no platforms field at all. The signature must come from the
// same entry as the address.
TEST_P(UpdaterEntries, ChoosesTheInstallerKeyThenThePlainKey) {
  auto found = check(GetParam().manifest);
  if (GetParam().url) {
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->download_url, *GetParam().url);
    EXPECT_EQ((*found)->signature, "sig of " + *GetParam().url);
  } else {
    EXPECT_FALSE(found.ok());
  }
}

// The signature names its own address, so the test can see that address and signature came from
// one entry.
json entry(const std::string& url) {
  return {{"url", url}, {"signature", "sig of " + url}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterEntries,
    ::testing::Values(
        EntryCase{"both_keys",
                  {{"version", "1.0.8"},
                   {"platforms",
                    {{"windows-x86_64", entry("https://h/plain")},
                     {"windows-x86_64-nsis", entry("https://h/nsis")}}}},
                  "https://h/nsis"},
        EntryCase{"plain_key_only",
                  {{"version", "1.0.8"},
                   {"platforms",
                    {{"windows-x86_64", entry("https://h/plain")}, {"linux-x86_64", entry("https://h/l")}}}},
                  "https://h/plain"},
        EntryCase{
            "neither_key",
            {{"version", "1.0.8"},
             {"platforms",
              {{"windows-x86_64-msi", entry("https://h/msi")}, {"darwin-x86_64", entry("https://h/d")}}}},
            std::nullopt},
        EntryCase{"top_level_entry",
                  {{"version", "1.0.8"}, {"url", "https://h/all"}, {"signature", "sig of https://h/all"}},
                  "https://h/all"},
        EntryCase{"platforms_win_over_top_level",
                  {{"version", "1.0.8"},
                   {"url", "https://h/all"},
                   {"signature", "sig of https://h/all"},
                   {"platforms", {{"windows-x86_64", entry("https://h/plain")}}}},
                  "https://h/plain"},
        EntryCase{"empty_platforms_ignore_the_top_level",
                  {{"version", "1.0.8"},
                   {"url", "https://h/all"},
                   {"signature", "sig of https://h/all"},
                   {"platforms", json::object()}},
                  std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A 204 is no update and not an error, while 201 is read like 200. Each other listed status fails,
// as does a connection error.
TEST_F(UpdaterTest, StatusesAndNetworkFailures) {
  host.set_manifest(204, "");
  auto none = updater_check(backend, updater);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  host.set_manifest(201, manifest_for("1.0.8", "s").dump());
  auto created = updater_check(backend, updater);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(created->has_value());

  for (long status : {404L, 500L, 301L, 199L}) {
    host.set_manifest(status, manifest_for("1.0.8", "s").dump());
    EXPECT_FALSE(updater_check(backend, updater).ok()) << status;
  }
  host.set_manifest(200, manifest_for("1.0.8", "s").dump());
  host.set_network_down(true);
  EXPECT_FALSE(updater_check(backend, updater).ok());
}

// One descriptor is downloaded four times. A 403, an extra byte or a cut-off package each fail,
// and the exact package still passes afterwards.
TEST_F(UpdaterTest, ADownloadFailsOnABadStatusOrABadSignature) {
  auto found = check(manifest_for("1.0.8", signer.sign(kPackage)));
  ASSERT_TRUE(found.ok() && found->has_value());
  host.set_package(403, kPackage);
  EXPECT_FALSE(updater_download(backend, **found).ok());
  host.set_package(200, kPackage + "x");
  EXPECT_FALSE(updater_download(backend, **found).ok());
  host.set_package(200, kPackage.substr(0, 5));
  EXPECT_FALSE(updater_download(backend, **found).ok());
  host.set_package(200, kPackage);
  EXPECT_TRUE(updater_download(backend, **found).ok());
}

// ---- The signature of a package

UpdateDescriptor descriptor(const std::string& version, const std::string& signature,
                            const std::string& pubkey) {
  // Only the version, signature and key are set, as updater_verify needs no more here.
  UpdateDescriptor update;
  update.version = version;
  update.signature = signature;
  update.pubkey = pubkey;
  return update;
}

// A view of the string's own bytes, not a copy, so the string must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Signatures made in either form the tool offers verify, and each fails once a byte is appended to
// the package.
TEST_F(UpdaterTest, VerifiesBothSignatureForms) {
  for (bool legacy : {false, true}) {
    auto update =
        descriptor("1.0.8", signer.sign(kPackage, "timestamp:1\tfile:setup.exe", legacy), signer.pubkey());
    auto verified = updater_verify(update, bytes_of(kPackage));
    EXPECT_TRUE(verified.ok()) << legacy << ": " << verified.error().message;
    EXPECT_FALSE(updater_verify(update, bytes_of(kPackage + "!")).ok()) << legacy;
  }
}

// Verification fails when the key is wrong in either direction, when the signature is not base64,
// and when the public key text is made up. It also fails when the signature is base64 of text that
// is not a signature file.
TEST_F(UpdaterTest, RefusesAnotherKeyAndMalformedTexts) {
  Signer other;
  ASSERT_TRUE(other.ready("other"));
  const std::string good = signer.sign(kPackage);
  EXPECT_FALSE(
      updater_verify(descriptor("1.0.8", other.sign(kPackage), signer.pubkey()), bytes_of(kPackage)).ok());
  EXPECT_FALSE(updater_verify(descriptor("1.0.8", good, other.pubkey()), bytes_of(kPackage)).ok());
  EXPECT_FALSE(updater_verify(descriptor("1.0.8", "not base64!", signer.pubkey()), bytes_of(kPackage)).ok());
  EXPECT_FALSE(updater_verify(descriptor("1.0.8", good, "bm90IGEga2V5"), bytes_of(kPackage)).ok());
  EXPECT_FALSE(
      updater_verify(descriptor("1.0.8", testing::base64("just text\n"), signer.pubkey()), bytes_of(kPackage))
          .ok());
}

struct SignedVersionCase {
  const char* trusted_comment;
  const char* release;
  bool accepted;
};

class UpdaterSignedVersion : public UpdaterTest, public ::testing::WithParamInterface<SignedVersionCase> {};

// A version field in the trusted comment must equal the release exactly, ignoring a leading "v",
// build metadata and prerelease included. Only the first version field counts. Fields are split on
// tabs, and only a field starting with the exact "version:" is read.
TEST_P(UpdaterSignedVersion, AVersionInTheTrustedCommentMustNameTheRelease) {
  const auto& c = GetParam();
  auto update = descriptor(c.release, signer.sign(kPackage, c.trusted_comment), signer.pubkey());
  EXPECT_EQ(updater_verify(update, bytes_of(kPackage)).ok(), c.accepted)
      << "\"" << c.trusted_comment << "\" for " << c.release;
}

// "release version:" and "Version:" are not the field, so the comment sets no limit. An empty
// value or one with a leading space never matches. "latest" matches only a release named "latest".
INSTANTIATE_TEST_SUITE_P(Cases, UpdaterSignedVersion,
                         ::testing::Values(SignedVersionCase{"timestamp:1\tfile:setup.exe", "1.0.8", true},
                                           SignedVersionCase{"version:1.0.8", "1.0.8", true},
                                           SignedVersionCase{"timestamp:1\tversion:v1.0.8\tfile:x", "1.0.8",
                                                             true},
                                           SignedVersionCase{"timestamp:1\tversion:1.0.9", "1.0.8", false},
                                           SignedVersionCase{"version:1.0.8+1", "1.0.8", false},
                                           SignedVersionCase{"version:1.0.8-rc.1", "1.0.8", false},
                                           SignedVersionCase{"version:1.0.8\tversion:1.0.9", "1.0.8", true},
                                           SignedVersionCase{"version:1.0.9\tversion:1.0.8", "1.0.8", false},
                                           SignedVersionCase{"version:", "1.0.8", false},
                                           SignedVersionCase{"version: 1.0.8", "1.0.8", false},
                                           SignedVersionCase{"version:latest", "latest", true},
                                           SignedVersionCase{"version:latest", "1.0.8", false},
                                           SignedVersionCase{"release version:1.0.9", "1.0.8", true},
                                           SignedVersionCase{"Version:1.0.9", "1.0.8", true}));

// ---- Settings and the manifest address

TEST(UpdaterConfig, TheConfiguredEndpointNamesThePlainPlatformKey) {
  // The default settings hold one endpoint, which expands to kManifestUrl for 1.0.7, and the
  // install mode is "passive".
  auto updater = updater_from_config(updater_settings(), kRunning);
  ASSERT_TRUE(updater.ok()) << updater.error().message;
  ASSERT_EQ(updater->endpoints.size(), 1u);
  EXPECT_EQ(updater_manifest_url(updater->endpoints[0], kRunning), kManifestUrl);
  EXPECT_EQ(updater->install_mode, "passive");
}

TEST(UpdaterConfig, FillsEveryPlaceholderInPathAndQuery) {
  // Every placeholder is filled wherever it appears, in the path and in the query alike. The "+"
  // of the build metadata is escaped as %2B.
  const auto version = *semver::parse("1.0.7+build.2");
  EXPECT_EQ(updater_manifest_url("https://h/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"
                                 "?v={{current_version}}&t={{target}}",
                                 version),
            "https://h/windows/x86_64/nsis/1.0.7%2Bbuild.2?v=1.0.7%2Bbuild.2&t=windows");
  // An unknown placeholder is left in place with its braces percent-escaped.
  EXPECT_EQ(updater_manifest_url("https://h/{{unknown}}/x", version), "https://h/%7B%7Bunknown%7D%7D/x");
}

TEST(UpdaterConfig, RefusesSettingsItCannotUse) {
  // Each of these settings must be refused, among them an endpoint over plain http and a missing
  // public key.
  const std::vector<std::pair<const char*, json>> cases = {
      {"not an object", json::array()},
      {"no endpoints", json{{"pubkey", "k"}}},
      {"empty endpoints", json{{"endpoints", json::array()}, {"pubkey", "k"}}},
      {"endpoint not a text", json{{"endpoints", {1}}, {"pubkey", "k"}}},
      {"endpoint not a URL", json{{"endpoints", {"no url"}}, {"pubkey", "k"}}},
      {"endpoint over plain http", json{{"endpoints", {"http://h/latest.json"}}, {"pubkey", "k"}}},
      {"no public key", json{{"endpoints", {"https://h/latest.json"}}}},
      {"install mode not a text",
       json{{"endpoints", {"https://h/latest.json"}}, {"pubkey", "k"}, {"windows", {{"installMode", 1}}}}},
  };
  // The name is printed with a failure so it shows which settings were accepted.
  for (const auto& [name, settings] : cases)
    EXPECT_FALSE(updater_from_config(settings, kRunning).ok()) << name;
}

}  // namespace
}  // namespace velmora
