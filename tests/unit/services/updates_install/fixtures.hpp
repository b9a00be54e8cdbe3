// Packages for the installation tests: installers by their first bytes, and ZIP archives made with libzip.
#pragma once

#include <zip.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/invoke.hpp"

namespace velmora::testing {

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// An NSIS installer and an MSI package, as far as their first bytes go.
inline Bytes exe_package() {
  return bytes_of(std::string("MZ\x90\x00\x03\x00 setup program", 21));
}
inline Bytes msi_package() {
  return bytes_of(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi database", 21));
}

// A ZIP archive with these entries in this order; a name ending in "/" is a folder.
inline Bytes zip_package(const std::vector<std::pair<std::string, Bytes>>& entries) {
  static std::atomic<int> counter{0};
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmora-zip-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "zip_open failed: " << error;
    return {};
  }
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      EXPECT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(archive);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace velmora::testing
