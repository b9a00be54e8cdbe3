#include "services/store/store.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "services/store/text.hpp"
#include "support/files/files.hpp"

namespace velmora {

namespace {

// Documents nested deeper are read as invalid: writing one back recurses once per level.
constexpr int kMaxDepth = 512;

// One mutex per store file, by its full path, for the whole run.
std::mutex& file_mutex(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// A save killed midway leaves its new file beside the store file; the first time a run touches a store file,
// the old ones go.
void remove_leftovers_once(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> done;
  {
    std::lock_guard lock(mutex);
    if (!done.insert(path).second) return;
  }
  (void)files::remove_stale_temporaries(path, files::kStaleTemporaryAge);
}

template <typename Json>
std::optional<Json> parse_text(std::string_view text) {
  if (!utf8_decode(text)) return std::nullopt;
  // The parser passes over a byte-order mark by itself; the store format has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  bool too_deep = false;
  typename Json::parser_callback_t depth_check = [&too_deep](int depth, typename Json::parse_event_t, Json&) {
    if (depth >= kMaxDepth) too_deep = true;
    return !too_deep;
  };
  Json value = Json::parse(text, depth_check, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

template <typename Json>
std::string text_of(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename Json>
Json load_unlocked(const std::filesystem::path& path) {
  // Only a regular file is read: a FIFO or a device in the file's place would block the reader.
  auto bytes = files::read_regular_file(path);
  if (!bytes) return Json::object();
  auto value = parse_text<Json>(bytes.bytes());
  return value ? std::move(*value) : Json::object();
}

// Replaces the file whole: a failed save leaves the file as it was.
template <typename Json>
void save_unlocked(const std::filesystem::path& path, const Json& value) {
  // The store drops a failed save; its callers answer as if it had been made.
  (void)files::write_file_whole(path, text_of(value));
}

template <typename Json>
void update(App& app, std::string_view name, const std::function<void(Json& value)>& change) {
  auto path = app_data_file(app, name);
  if (!path) {
    // Nothing can be read or written; the change still sees what a read would have given.
    Json value = Json::object();
    change(value);
    return;
  }
  std::lock_guard lock(file_mutex(*path));
  Json value = load_unlocked<Json>(*path);
  change(value);
  save_unlocked(*path, value);
}

}  // namespace

std::string store_text(const json& value) {
  return text_of(value);
}

std::optional<json> parse_store_text(std::string_view text) {
  return parse_text<json>(text);
}

std::optional<std::filesystem::path> app_data_file(App& app, std::string_view name) {
  auto folder = app.app_data_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  auto path = *folder / std::string(name);
  remove_leftovers_once(path);
  return path;
}

json load_json_file(App& app, std::string_view name) {
  auto path = app_data_file(app, name);
  if (!path) return json::object();
  std::lock_guard lock(file_mutex(*path));
  return load_unlocked<json>(*path);
}

void save_json_file(App& app, std::string_view name, const json& value) {
  auto path = app_data_file(app, name);
  if (!path) return;
  std::lock_guard lock(file_mutex(*path));
  save_unlocked(*path, value);
}

void update_json_file(App& app, std::string_view name, const std::function<void(json& value)>& change) {
  update(app, name, change);
}

void update_json_file(App& app, std::string_view name,
                      const std::function<void(ordered_json& value)>& change) {
  update(app, name, change);
}

}  // namespace velmora
