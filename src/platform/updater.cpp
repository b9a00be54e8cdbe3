/*
 * Turns the updater settings into an Updater, checks for a newer release and fetches and verifies
 * its package. updater_from_config validates the settings. updater_check fills each endpoint
 * template with updater_manifest_url, fetches the manifest through Backend::http_get and parses it
 * with read_manifest. It then compares versions and picks this build's entry with choose_entry.
 * updater_download fetches the package the descriptor names and hands the bytes to updater_verify
 * before returning them. updater_verify checks the minisign signature against the public key, then
 * the version named in the trusted comment.
 */
#include "platform/updater.hpp"

#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/backend.hpp"
#include "support/minisign/minisign.hpp"
#include "support/text/replace.hpp"
#include "support/url/url.hpp"

namespace velmora {
namespace {

// ---- RFC 3339 date-time: full-date "T" full-time, e.g. 2025-01-31T10:00:00.5+09:00

bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  // Fails when fewer than n characters remain, so callers may index up to at + n - 1 once it
  // succeeds.
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Accumulates decimal digits; for example "2025" gives 2, 20, 202, 2025. At most four digits
    // are read here, so the int cannot overflow.
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool is_rfc3339_date_time(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The leading digits call guarantees at least four characters, and the size test then
  // short-circuits before any index up to 19 is read. The shortest valid text,
  // "2025-01-31T10:00:00Z", is exactly 20 characters long.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  // February is listed with 29 days; the leap test below rejects day 29 in other years, e.g.
  // 2023-02-29 fails while 2024-02-29 passes.
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // A second of 60 is accepted so that a leap second passes.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  // Position 19 follows the seconds and always exists because the size is at least 20.
  std::size_t at = 19;
  if (s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A dot must be followed by at least one digit: "10:00:00.Z" fails.
    if (at == start) return false;
  }
  // A 'Z' or 'z' must be the last character; nothing may follow it.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int off_hour = 0, off_minute = 0;
  // A numeric offset takes exactly six characters, e.g. "+09:00", and must end the text.
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, off_hour) &&
         s[at + 3] == ':' && digits(s, at + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

// ---- The release manifest

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  semver::Version version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PlatformEntry> platforms;  // empty when the manifest has one entry for all
  // Set only when the manifest has no usable "platforms" member; then url and signature are read
  // from the manifest's top level.
  std::optional<PlatformEntry> everywhere;
};

// An optional text member: absent and null are the same; another type is an Error.
Result<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  // An absent or null member yields an empty string; read_manifest therefore skips the date-time
  // check for an empty pub_date.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return make_error(std::string("the manifest's \"") + key + "\" is not a string");
  return it->get<std::string>();
}

Result<PlatformEntry> read_entry(const json& object, const std::string& where) {
  auto url = object.find("url");
  auto signature = object.find("signature");
  if (url == object.end() || !url->is_string()) return make_error(where + " has no \"url\" text");
  if (signature == object.end() || !signature->is_string()) {
    return make_error(where + " has no \"signature\" text");
  }
  // Only the address is checked for shape here; the signature text is checked later, by
  // updater_verify.
  if (!url::parse(url->get<std::string>())) return make_error(where + "'s \"url\" is not a URL");
  return PlatformEntry{url->get<std::string>(), signature->get<std::string>()};
}

Result<Manifest> read_manifest(const std::string& body) {
  // Parses without throwing: malformed text gives a discarded value, which is reported as an
  // error.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return make_error("the manifest is not a JSON object");
  Manifest m;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string())
    return make_error("the manifest has no \"version\" text");
  auto parsed = semver::parse_lenient(version->get<std::string>());
  if (!parsed) return make_error("the manifest's version is not a semantic version");
  m.version = std::move(*parsed);
  auto notes = optional_text(doc, "notes");
  if (!notes) return notes.error();
  m.notes = std::move(*notes);
  auto pub_date = optional_text(doc, "pub_date");
  if (!pub_date) return pub_date.error();
  if (!pub_date->empty() && !is_rfc3339_date_time(*pub_date)) {
    return make_error("the manifest's \"pub_date\" is not an RFC 3339 date-time");
  }
  m.pub_date = std::move(*pub_date);

  auto platforms = doc.find("platforms");
  // A present, non-null "platforms" selects per-platform entries. Every entry must be a valid
  // object, so one bad entry fails the whole manifest.
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return make_error("the manifest's \"platforms\" is not an object");
    for (const auto& [key, value] : platforms->items()) {
      if (!value.is_object()) return make_error("the platform entry \"" + key + "\" is not an object");
      auto entry = read_entry(value, "the platform entry \"" + key + "\"");
      if (!entry) return entry.error();
      m.platforms.emplace(key, std::move(*entry));
    }
  } else {
    auto entry = read_entry(doc, "the manifest");
    if (!entry) return entry.error();
    m.everywhere = std::move(*entry);
  }
  return m;
}

// The entry of this build: the installer-specific key first, then the plain platform key.
std::optional<PlatformEntry> choose_entry(const Manifest& m) {
  // A single top-level entry applies to every build, so no key lookup is needed.
  if (m.everywhere) return m.everywhere;
  const std::string plain = std::string(kUpdateTarget) + "-" + std::string(kUpdateArch);
  // With target T, arch A and bundle type B, the keys tried are "T-A-B" and then "T-A"; the first
  // one found wins.
  for (const std::string& key : {plain + "-" + std::string(kUpdateBundleType), plain}) {
    if (auto it = m.platforms.find(key); it != m.platforms.end()) return it->second;
  }
  return std::nullopt;
}

// The version text as it goes into an address: control characters, "+" and DEL percent-encoded.
std::string version_for_url(const std::string& version) {
  std::string out;
  for (unsigned char c : version) {
    // Each such byte becomes '%' and two uppercase hex digits; for example "1.0.0+build" becomes
    // "1.0.0%2Bbuild".
    if (c < 0x20 || c == 0x7F || c == '+') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

std::string bytes_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A "version:" part of the trusted comment must name the release's version.
Result<void> check_signed_version(const std::string& trusted_comment, const std::string& version) {
  std::string_view rest = trusted_comment;
  for (;;) {
    std::size_t tab = rest.find('\t');
    std::string_view part = rest.substr(0, tab);
    // substr tolerates parts shorter than eight characters, so a short part simply fails the
    // comparison.
    if (part.substr(0, 8) == "version:") {
      std::string_view named = part.substr(8);
      auto a = semver::parse_lenient(named);
      auto b = semver::parse_lenient(version);
      // When both texts parse as versions they are compared as versions; otherwise the raw texts
      // must match exactly.
      const bool same = a && b ? *a == *b : named == version;
      if (!same) return make_error("the signature is for version " + std::string(named) + ", not " + version);
      return {};
    }
    // A trusted comment without any "version:" part is accepted; only the first such part is
    // checked.
    if (tab == std::string_view::npos) return {};
    rest.remove_prefix(tab + 1);
  }
}

}  // namespace

Result<Updater> updater_from_config(const json& settings, const semver::Version& current_version) {
  if (!settings.is_object()) return make_error("the updater's settings are not an object");
  Updater updater;
  updater.current_version = current_version;
  auto endpoints = settings.find("endpoints");
  // A missing, non-array or empty endpoints member fails, so a valid Updater always holds at least
  // one endpoint.
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return make_error("the updater has no endpoints");
  }
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return make_error("an updater endpoint is not a text");
    auto parsed = url::parse(endpoint.get<std::string>());
    if (!parsed) return make_error("the updater endpoint " + endpoint.get<std::string>() + " is not a URL");
    // The manifest decides what gets downloaded: it comes over https only.
    if (parsed->scheme() != "https") {
      return make_error("the updater endpoint " + endpoint.get<std::string>() + " is not https");
    }
    updater.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) return make_error("the updater has no public key");
  updater.pubkey = pubkey->get<std::string>();
  // A "windows" member that is not an object is ignored, but an "installMode" inside it must be a
  // string.
  if (auto windows = settings.find("windows"); windows != settings.end() && windows->is_object()) {
    if (auto mode = windows->find("installMode"); mode != windows->end()) {
      if (!mode->is_string()) return make_error("the updater's install mode is not a text");
      updater.install_mode = mode->get<std::string>();
    }
  }
  return updater;
}

std::optional<std::string> updater_manifest_url(const std::string& endpoint_template,
                                                const semver::Version& current_version) {
  auto parsed = url::parse(endpoint_template);
  if (!parsed) return std::nullopt;
  // Placeholders are replaced in both the percent-encoded and the literal brace form, since the
  // href may hold either one.
  std::string text = parsed->href();
  const std::string version = version_for_url(current_version.to_string());
  const std::array<std::pair<std::string_view, std::string_view>, 4> values = {{
      {"current_version", version},
      {"target", kUpdateTarget},
      {"arch", kUpdateArch},
      {"bundle_type", kUpdateBundleType},
  }};
  for (const auto& [name, value] : values) {
    replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  for (const auto& [name, value] : values) replace_all(text, "{{" + std::string(name) + "}}", value);
  // The filled text is parsed again, so substituted values that break the address yield no URL.
  auto filled = url::parse(text);
  if (!filled) return std::nullopt;
  return filled->href();
}

Result<std::optional<UpdateDescriptor>> updater_check(Backend& backend, const Updater& updater) {
  // This error survives only when there are no endpoints; otherwise the failure of the last
  // endpoint tried replaces it.
  Error last = make_error("the updater has no endpoints");
  for (const auto& endpoint : updater.endpoints) {
    auto address = updater_manifest_url(endpoint, updater.current_version);
    if (!address) {
      last = make_error("the manifest address of " + endpoint + " is not a URL");
      continue;
    }
    HttpRequest request{*address,
                        {{"Accept", "application/json"}, {"User-Agent", std::string(kUpdaterUserAgent)}}};
    request.max_body_bytes = kManifestMaxBytes;
    request.total_timeout = kManifestTimeLimit;
    auto response = backend.http_get(request);
    if (!response) {
      last = response.error();
      continue;
    }
    // A 204 answer means no update and ends the search; later endpoints are not asked.
    if (response->status == 204) return std::optional<UpdateDescriptor>();
    if (!is_success(response->status)) {
      last = make_error("the manifest address answered with status " + std::to_string(response->status));
      continue;
    }
    auto manifest = read_manifest(response->body);
    if (!manifest) {
      last = manifest.error();
      continue;
    }
    // A manifest whose version is not newer also ends the search with no update, even when other
    // endpoints might list one.
    if (!(manifest->version > updater.current_version)) return std::optional<UpdateDescriptor>();
    auto entry = choose_entry(*manifest);
    // A missing package for this build fails at once rather than moving on to the next endpoint.
    if (!entry) return make_error("the manifest has no package for this platform");
    UpdateDescriptor update;
    update.version = manifest->version.to_string();
    update.current_version = updater.current_version.to_string();
    update.download_url = entry->url;
    update.signature = entry->signature;
    update.pubkey = updater.pubkey;
    update.install_mode = updater.install_mode;
    update.notes = manifest->notes;
    update.pub_date = manifest->pub_date;
    return std::optional<UpdateDescriptor>(std::move(update));
  }
  return last;
}

Result<std::vector<uint8_t>> updater_download(Backend& backend, const UpdateDescriptor& update) {
  HttpRequest request{
      update.download_url,
      {{"Accept", "application/octet-stream"}, {"User-Agent", std::string(kUpdaterUserAgent)}}};
  // The package gets its own body-size cap and slow-transfer threshold; no total time limit is
  // set, so a slow but moving download may run on.
  request.max_body_bytes = kPackageMaxBytes;
  request.low_speed_bytes = kPackageLowSpeedBytes;
  auto response = backend.http_get(request);
  if (!response) return response.error();
  if (!is_success(response->status)) {
    return make_error("the package address answered with status " + std::to_string(response->status));
  }
  // The bytes are returned only after the signature and its version have both been checked.
  std::vector<uint8_t> bytes(response->body.begin(), response->body.end());
  if (auto verified = updater_verify(update, bytes); !verified) return verified.error();
  return bytes;
}

Result<void> updater_verify(const UpdateDescriptor& update, std::span<const uint8_t> bytes) {
  // The configured key is base64 text of a minisign public-key file, and the signature likewise
  // wraps a minisign signature file.
  auto key_file = minisign::base64_decode(update.pubkey);
  if (!key_file) return make_error("the public key is not base64");
  auto key = minisign::parse_public_key_file(bytes_text(*key_file));
  if (!key) return key.error();
  auto signature_file = minisign::base64_decode(update.signature);
  if (!signature_file) return make_error("the signature is not base64");
  auto signature = minisign::parse_signature_file(bytes_text(*signature_file));
  if (!signature) return signature.error();
  if (auto verified = minisign::verify(*key, *signature, bytes); !verified) return verified.error();
  // Runs only after the cryptographic check succeeds, so the trusted comment read here has been
  // verified by the signature.
  return check_signed_version(signature->trusted_comment, update.version);
}

}  // namespace velmora
