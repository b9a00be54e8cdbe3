#include "services/store/prefs.hpp"

#include <system_error>

#include "core/origin.hpp"
#include "platform/invoke_args.hpp"
#include "services/store/store.hpp"
#include "services/store/text.hpp"

namespace velmora {

namespace {

// A document that is not an object has no members for the readers and becomes one for the writers.
void make_object(json& prefs) {
  if (!prefs.is_object()) prefs = json::object();
}

}  // namespace

std::filesystem::path download_dir(App& app) {
  const json prefs = load_json_file(app, PREFS_FILE);
  if (prefs.is_object()) {
    auto dir = prefs.find("dir");
    if (dir != prefs.end() && dir->is_string()) {
      std::filesystem::path chosen(dir->get<std::string>());
      std::error_code ec;
      if (std::filesystem::is_directory(chosen, ec)) return chosen;
    }
  }
  if (auto downloads = app.backend().known_folder(KnownFolder::Downloads)) return *downloads;
  if (auto temp = app.backend().known_folder(KnownFolder::Temp)) return *temp;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

std::string folder_name(const std::filesystem::path& path) {
  auto last = last_component(path);
  return last ? lossy_text(*last) : std::string();
}

json dl_prefs(App& app, const std::string& label) {
  if (!is_app_origin(app, label)) return nullptr;
  const json prefs = load_json_file(app, PREFS_FILE);
  bool ask = false;
  bool custom = false;
  if (prefs.is_object()) {
    auto a = prefs.find("ask");
    ask = a != prefs.end() && a->is_boolean() && a->get<bool>();
    auto d = prefs.find("dir");
    custom = d != prefs.end() && d->is_string();
  }
  return json{{"ask", ask}, {"custom", custom}, {"folder", folder_name(download_dir(app))}};
}

json dl_reset(App& app, const std::string& label) {
  if (!is_app_origin(app, label)) return nullptr;
  update_json_file(app, PREFS_FILE, [](json& prefs) {
    if (prefs.is_object()) prefs.erase("dir");
  });
  return folder_name(download_dir(app));
}

json dl_ask(App& app, const std::string& label, bool on) {
  if (!is_app_origin(app, label)) return nullptr;
  update_json_file(app, PREFS_FILE, [on](json& prefs) {
    make_object(prefs);
    prefs["ask"] = on;
  });
  return on;
}

json dl_choose(App& app, const std::string& label) {
  if (!is_app_origin(app, label)) return nullptr;
  const PickedFolder picked = app.backend().pick_folder(download_dir(app));
  if (picked.cancelled || !picked.path) return nullptr;
  const std::filesystem::path chosen = *picked.path;
  // A name that is not valid UTF-8 cannot be stored as text and found again: storing its lossy form would
  // answer a folder as chosen while downloads go elsewhere.
  if (lossy_text(chosen) != chosen.native()) return nullptr;
  update_json_file(app, PREFS_FILE, [&chosen](json& prefs) {
    make_object(prefs);
    prefs["dir"] = lossy_text(chosen);
  });
  return folder_name(chosen);
}

void spawn_dl_choose(App& app, const InvokeCall& call, const std::string& label) {
  auto reply = call.reply;
  bool started = app.spawn_task([&app, reply, label] {
    json answer = dl_choose(app, label);
    if (reply) reply->respond(std::move(answer));
  });
  // A runtime that no longer takes tasks (the program is ending) must not leave the page waiting.
  if (!started) invoke_respond(call, nullptr);
}

}  // namespace velmora
