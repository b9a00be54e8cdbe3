// A release as the download host serves it: a key pair made by the minisign tool, signed packages, manifests,
// and an HTTP handler for the memory backend that serves them and records every request.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../support_minisign/minisign_tool.hpp"
#include "platform/types.hpp"
#include "support/result/result.hpp"

namespace velmora::testing {

inline constexpr const char* kManifestUrl =
    "https://download.velmora.example/desktop/windows-x86_64/latest.json";
inline constexpr const char* kPackageUrl = "https://download.velmora.example/files/velmora-setup.exe";

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A signing key of the release publisher.
class Signer {
 public:
  // False (after a skip message) when the tool is missing or failed.
  bool ready(const std::string& name = "release") {
    if (!MinisignTool::available()) return false;
    key_ = tool_.make_key(name);
    return key_.has_value();
  }
  // The public key as the updater's settings hold it: base64 of the key file.
  std::string pubkey() const { return base64(key_->public_file); }
  // The signature text of a manifest entry: base64 of the signature file.
  std::string sign(const std::string& bytes,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:setup.exe",
                   bool legacy = false) {
    auto file = tool_.sign(*key_, bytes, trusted_comment, legacy);
    EXPECT_TRUE(file.has_value()) << "minisign -S failed";
    return base64(file.value_or(""));
  }

 private:
  MinisignTool tool_;
  std::optional<MinisignTool::KeyPair> key_;
};

// A manifest with one entry for this build's installer key.
inline json manifest_for(const std::string& version, const std::string& signature,
                         const std::string& url = kPackageUrl) {
  return json{{"version", version},
              {"notes", "notes"},
              {"pub_date", "2025-01-31T09:00:00Z"},
              {"platforms", {{"windows-x86_64-nsis", {{"url", url}, {"signature", signature}}}}}};
}

// The manifest padded (in its notes) to exactly `size` bytes of JSON text.
inline std::string padded_manifest(json manifest, std::size_t size) {
  manifest["notes"] = "";
  const std::size_t base = manifest.dump().size();
  manifest["notes"] = std::string(size - base, 'n');
  return manifest.dump();
}

// The download host. Manifest requests wait while the host is held.
class ReleaseHost {
 public:
  struct Seen {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t max_body_bytes = 0;
    std::chrono::milliseconds total_timeout{0};
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
  };

  void set_manifest(long status, std::string body) {
    std::lock_guard lock(mutex_);
    manifest_ = {status, std::move(body)};
  }
  void set_package(long status, std::string body) {
    std::lock_guard lock(mutex_);
    package_ = {status, std::move(body)};
  }
  void set_network_down(bool down) {
    std::lock_guard lock(mutex_);
    down_ = down;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  Result<HttpResponse> serve(const HttpRequest& request) {
    std::unique_lock lock(mutex_);
    seen_.push_back(Seen{request.url, request.headers, request.max_body_bytes, request.total_timeout,
                         request.low_speed_bytes, request.low_speed_time});
    changed_.notify_all();
    if (request.url == kManifestUrl) changed_.wait(lock, [&] { return !held_; });
    if (down_) return make_error("connection refused");
    if (request.url == kManifestUrl) return manifest_;
    if (request.url == kPackageUrl) return package_;
    return HttpResponse{404, "not found"};
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string& url) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.url == url ? 1 : 0;
    return n;
  }
  // Waits until `url` has been asked for n times in all.
  bool wait_count(const std::string& url, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t c = 0;
      for (const auto& s : seen_) c += s.url == url ? 1 : 0;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  HttpResponse manifest_{204, ""};
  HttpResponse package_{404, ""};
  bool down_ = false;
  bool held_ = false;
  std::vector<Seen> seen_;
};

}  // namespace velmora::testing
