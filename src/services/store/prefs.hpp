// The user's download preferences in prefs.json: `ask` (keep the web view's own destination) and `dir` (the
// chosen download folder), the current download folder, and the page commands that read and change them.
#pragma once

#include <filesystem>
#include <string>

#include "platform/app.hpp"

namespace velmora {

// The current download folder: the chosen folder while it exists, else the Downloads folder, else the
// temporary folder.
std::filesystem::path download_dir(App& app);
// The display name of a folder: its last component as text; empty when it has none.
std::string folder_name(const std::filesystem::path& path);

// The commands, for the calling window `label`. Each answers null (dl_ask: null too) when the window does not
// show the application's origin.
json dl_prefs(App& app, const std::string& label);
json dl_reset(App& app, const std::string& label);
json dl_ask(App& app, const std::string& label, bool on);
// Runs on a worker thread: blocks there while the folder picker is open.
json dl_choose(App& app, const std::string& label);
// Starts dl_choose as a task and answers the call from it.
void spawn_dl_choose(App& app, const InvokeCall& call, const std::string& label);

}  // namespace velmora
