// JSON store files: one small JSON document in the application's roaming data folder, read whole and written
// whole on every use. Strict on read (no byte-order mark, no comments, nothing after the value), compact on
// write: with sorted keys, or, for a file whose member order means something, in the order the members were
// read and set.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace velmora {

inline constexpr std::string_view PREFS_FILE = "prefs.json";
inline constexpr std::string_view DOWNLOADS_FILE = "downloads.json";

// The store folder joined with the name, after the folder (with its parents) has been created; none when the
// roaming data folder cannot be resolved.
std::optional<std::filesystem::path> app_data_file(App& app, std::string_view name);
// The file's JSON value; an empty object when the file is missing, not a regular file, unreadable, not UTF-8
// or not JSON.
json load_json_file(App& app, std::string_view name);
// Replaces the file whole with the value (the old file stays as it was when that fails); failures are
// dropped.
void save_json_file(App& app, std::string_view name, const json& value);
// One load, change and save of the file, with no other cycle, load or save of the same file in between.
void update_json_file(App& app, std::string_view name, const std::function<void(json& value)>& change);
// The same cycle with the document's objects in member order: the members keep the order in which the file
// held them, a new member goes last (one set again keeps its place), and the file is written back in that
// order.
void update_json_file(App& app, std::string_view name,
                      const std::function<void(ordered_json& value)>& change);

// The text of a store file: compact, keys in byte order, only the quotation mark, the reverse solidus and
// control characters escaped. Invalid UTF-8 inside strings becomes U+FFFD.
std::string store_text(const json& value);
// Reads store text strictly; none when it is not exactly one JSON value in UTF-8 without a byte-order mark.
std::optional<json> parse_store_text(std::string_view text);

}  // namespace velmora
