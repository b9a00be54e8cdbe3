// Plain data that crosses the platform interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/file_names/file_names.hpp"
#include "support/pixels/image.hpp"

namespace velmora {

using json = nlohmann::json;                  // objects keep their keys sorted
using ordered_json = nlohmann::ordered_json;  // objects keep insertion order

using Bytes = std::vector<uint8_t>;

// Whether a window has a native frame and title bar.
enum class Decorations { Off, On };

// What the window-state service saves for a window, in logical pixels.
struct WindowGeometry {
  int64_t width = 0;
  int64_t height = 0;
  int64_t x = 0;
  int64_t y = 0;
  int64_t prev_x = 0;  // position before the window was maximised or made full screen
  int64_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

// Aspects of a window that the window-state service saves and restores, one bit each.
namespace state_flags {
inline constexpr uint32_t kSize = 1;
inline constexpr uint32_t kPosition = 2;
inline constexpr uint32_t kMaximized = 4;
inline constexpr uint32_t kVisible = 8;
inline constexpr uint32_t kDecorations = 16;
inline constexpr uint32_t kFullscreen = 32;
}  // namespace state_flags

// How a window starts: what the window-state service restores, resolved by the framework from the saved state
// and the service's flags (window_start in window_state.hpp). What is none here is the window's own: the
// spec's size, the platform's place for a new window, not maximised, the spec's decorations.
struct WindowStart {
  struct Size {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Position {
    int64_t x = 0;
    int64_t y = 0;
    bool operator==(const Position&) const = default;
  };
  std::optional<Size> size;
  std::optional<Position> position;
  // Starts maximised; the window's position before it was maximised, which window_geometry reports as
  // prev_x and prev_y while it stays maximised.
  std::optional<Position> maximised_from;
  bool fullscreen = false;
  bool visible = true;
  std::optional<Decorations> decorations;
  bool operator==(const WindowStart&) const = default;
};

// The longest file name given to a download, in bytes: 11 bytes short of what a folder takes, room for a
// working suffix as long as the web view's ".wkdownload" after it.
inline constexpr std::size_t DOWNLOAD_NAME_MAX_BYTES = FILE_NAME_MAX_BYTES - 11;

// A step of a download in a web view.
struct DownloadRequested {
  std::string url;                    // source address
  std::filesystem::path destination;  // full path the web view proposes; the handler may replace it
  // Set by the handler: the user decides in the system's save dialog, which proposes `destination` (its
  // folder and its name). The download waits for the answer; the place chosen there is used as it is, and a
  // cancelled dialog cancels the download, whose finished step then comes as a failure.
  bool ask_user = false;
};
struct DownloadFinished {
  std::string url;
  std::optional<std::filesystem::path> path;  // where the file was saved, when known
  bool success = false;
};
using DownloadStep = std::variant<DownloadRequested, DownloadFinished>;

// Everything the framework needs to create a window with its web view.
struct WindowSpec {
  std::string label;
  std::string url;  // loaded as an outside address
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  Decorations decorations = Decorations::On;
  bool shadow = true;
  bool file_drop_handling = true;  // false: drops reach the page's own drag-and-drop events
  std::string init_script;         // top frame only, at document start, after the bridge's own script
  std::optional<Image> icon;
  WindowStart start;  // how the window starts, as the window-state service resolved it
  // Decides a top-level navigation of this window's web view; true lets it go on. An address that web views
  // do not show (web_view_shows) then goes to open_with_default instead, and the page stays as it is.
  std::function<bool(const std::string& url)> on_navigation;
  // Sees every download step of this web view, the end of a download that outlived its window included; may
  // change the destination of a requested download.
  std::function<bool(DownloadStep& step)> on_download;
};

// Events of one window, as the framework delivers them to the window's handler.
enum class WindowEventKind { CloseRequested, Destroyed, Resized, Moved, Focused, DragDrop };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool close_cancelled = false;  // set through cancel_close()
  void cancel_close() { close_cancelled = true; }
};

// Tray events, as the platform delivers them.
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;  // for clicks
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};
struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::optional<Image> icon;
};

// A process to start, as an argument vector; never passed through a shell.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  bool no_window = false;  // Windows: CREATE_NO_WINDOW
  bool operator==(const ProcessSpec&) const = default;
};

// The answer of the folder picker.
struct PickedFolder {
  bool cancelled = true;
  std::optional<std::filesystem::path> path;  // none when the dialog gave an address instead of a path
};

// A toast notification: the XML document for the Windows notification centre, and what a desktop shows.
struct ToastSpec {
  std::string app_id;
  std::string app_name;  // the sender as a desktop names it
  std::string xml;
  std::string title;
  std::string body;
  std::optional<std::filesystem::path> image;
  std::function<void()> on_activated;  // called outside the event loop; must post its window work
};

// An HTTP GET. Redirects are followed to https addresses only. The limits end a request that would
// otherwise wait without end or fill memory; each has a default that a caller may tighten.
struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Longest wait for the connection, its TLS handshake included.
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves fewer than low_speed_bytes bytes per second for low_speed_time ends; a slow one
  // that keeps moving goes on for as long as it takes.
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1;
  // Longest time for the whole request, from its start to the last body byte, however fast the bytes come;
  // zero: no such limit.
  std::chrono::milliseconds total_timeout{0};
  // Most body bytes taken, counted after any content encoding is undone; a longer body fails the request.
  std::uint64_t max_body_bytes = std::uint64_t{1} << 30;
};
struct HttpResponse {
  long status = 0;
  std::string body;
};

enum class KnownFolder { RoamingAppData, LocalAppData, Downloads, Temp };

// One entry of a folder listing.
struct FolderEntry {
  std::filesystem::path path;  // the folder's path joined with the entry's name
  bool is_folder = false;      // a folder, or a link to one
};

// Run events of the event loop.
enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;
};

}  // namespace velmora
