// The desktop shell on GTK 3 + WebKitGTK 4.1: top-level windows each holding one web view, the page's own
// URI scheme served from memory, the IPC bridge between the page and the native side, events pushed to the
// pages, and WebDriver automation.
//
// The page sees `window.mavren.invoke(name, args)` (a promise that resolves with the answer or rejects with
// the rejection value itself) and `window.mavren.listen(name, callback)` (returns a function that stops
// listening). Calls arrive as requests of the shell's `ipc:` scheme, each carrying the origin of the frame
// that sent it, and are handed to the call handler on the main thread, which judges them by that origin;
// each call is answered exactly once, on the main thread, whichever thread answers it. A window's top frame
// shows nothing but the shell's own pages, and no page of another origin may frame them.
//
// Threads: everything here is main-thread only unless a member says otherwise. No GTK type appears in this
// header so that the glue above it needs no toolkit headers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mavren::platform::gtk {

// One window as the configuration describes it.
struct WindowSpec {
  std::string label;
  std::string title;
  std::string path = "/index.html";  // the page, on the shell's own origin
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;  // also left out of the pager
  bool sticky = false;        // on every workspace
  // An RGBA window with a transparent page background, where a compositor runs.
  bool transparent = false;
  // Edges and corners of its own that resize the window with the pointer, for an undecorated window whose
  // frame the window manager does not draw.
  bool resize_edges = false;
};

// A monitor's full area in physical pixels.
struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A page-origin response. An empty `content_security_policy` sends no policy header.
struct PageResponse {
  std::string body;
  std::string mime_type;  // empty: application/octet-stream
  std::string content_security_policy;
};

// Resolves a request path of the page's origin ("/", "/index.html", "/assets/a.js"; percent escapes as
// sent). Nothing answers "not found". Called on the main thread for every request.
using PageSource = std::function<std::optional<PageResponse>(std::string_view path)>;

// The answer channel of one page call: one-shot, movable, answerable from any thread. The first answer
// wins and is delivered on the main thread; later ones are ignored. A reply destroyed unanswered rejects the
// call with kDroppedCallText, so a page promise never hangs on a lost call. One Reply object may be answered
// from several threads at once; moving or destroying it needs its owner's hand only.
class Reply {
 public:
  enum class Kind { ok, err, parts };
  // `deliver(kind, json)` runs once, with the JSON text of the value (ok), of the rejection value (err), or
  // of the number of parts (parts: the value went in them).
  using Deliver = std::function<void(Kind kind, std::string json)>;
  // Sends one part of an answer to the page that made the call; runs on the main thread, parts in order.
  using SendPart = std::function<void(std::string part)>;
  static constexpr std::string_view kDroppedCallText = "\"the call was dropped without an answer\"";

  // Without `send_part` the caller takes every answer whole.
  explicit Reply(Deliver deliver, SendPart send_part = nullptr);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Any thread. `json` must be one JSON value (text, as it will reach the page).
  void resolve(std::string json);
  void reject(std::string json);

  // Whether the caller takes a list answer in parts. When it does, `open_parts` and then `send_part` for
  // each part (any thread, one thread at a time, in order) send the value in parts; a resolve then gives the
  // number of parts, which may follow it. A reject still rejects the call.
  bool takes_parts() const { return state_ && state_->send_part != nullptr; }
  void open_parts();
  void send_part(std::string part);

 private:
  void answer(bool ok, std::string json);
  // `deliver` is touched only by the thread that wins `answered`: it moves it into the task posted to the
  // main loop, so no two threads ever share it. `send_part` is never changed after construction.
  struct State {
    std::atomic<bool> answered{false};
    Deliver deliver;
    SendPart send_part;
    std::atomic<bool> parts_open{false};
  };
  std::unique_ptr<State> state_;
};

// An answer of the asset scheme: `length` bytes of the file `fd` from `offset` (the shell takes `fd` and
// closes it), or a bodiless refusal when `fd` is -1. `content_range` goes out as Content-Range when set.
struct FileResponse {
  unsigned status = 404;
  std::string mime_type;
  int fd = -1;
  std::uint64_t offset = 0, length = 0;
  std::string content_range;
};
// Answers one request of the asset scheme: its address as sent and its Range header ("" when none). Called
// on the main thread; it must only open and judge the file, the shell streams it.
using AssetSource = std::function<FileResponse(std::string_view uri, std::string_view range)>;

// One call of a page. `payload` is the JSON text of the arguments (an object as a rule; "{}" when the page
// gave none) or the raw bytes the page passed instead; it is not checked to be JSON.
struct PageCall {
  std::string window;  // label of the calling window (each window holds one web view, of the same label)
  std::string name;
  std::variant<std::string, std::vector<std::uint8_t>> payload;
  Reply reply;
  // The Origin the engine sent for the frame that made the call ("app://localhost" for the shell's own
  // pages; "null" for an opaque origin; empty when it sent none). Never taken from the page's words.
  std::string origin;
};
using CallHandler = std::function<void(PageCall call)>;

enum class WindowEventKind { moved, resized, close_requested, focused, blurred, destroyed };
struct WindowEvent {
  WindowEventKind kind;
  int x = 0, y = 0;           // moved: new position of the frame
  int width = 0, height = 0;  // resized: new size
};
// Main thread. Answer true to a close_requested event to keep the window (the handler may hide it instead).
using WindowEventHandler = std::function<bool(std::string_view label, const WindowEvent& event)>;

// What other threads may read of a window without touching the toolkit.
struct WindowFacts {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
};

struct WindowTraits {
  std::string title;
  bool decorated = true;
  bool resizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool sensitive = true;
};

// WebDriver automation: the application's identity reported to the driver.
struct AutomationInfo {
  std::string name;
  unsigned major = 0, minor = 0, micro = 0;
};

struct ShellOptions {
  std::string scheme = "app";  // the page's origin is <scheme>://localhost
  PageSource pages;
  // Local files for the page's own pages under asset://localhost/; none: the scheme is not served.
  AssetSource assets;
  CallHandler on_call;
  WindowEventHandler on_window_event;
  // Addresses the page of window `window` tries to leave to (a link to a new window, a click with Ctrl or
  // Shift, a top-level navigation off the page's origin). The shell never navigates its views away from the
  // page; it hands the address here, as the page wrote it, and ignores the navigation.
  std::function<void(std::string_view window, std::string_view url)> open_external;
  std::optional<AutomationInfo> automation;  // set only when the client was started for a WebDriver
};

class Shell {
 public:
  // Main thread, after gtk_init. Registers the scheme on a new web context; creates no window.
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates a window with its web view and starts loading its page. False when the label is taken.
  bool create_window(const WindowSpec& window_spec);
  bool has_window(std::string_view label) const;

  // Window operations; each does nothing for an unknown label. A window shown again comes back where it was
  // when it was hidden, or where move() last put it. Where the window manager places a window it maps is no
  // move or resize event.
  void show_and_focus(std::string_view label);  // shown, unminimized, raised and focused
  void hide(std::string_view label);
  void close(std::string_view label);
  void maximize(std::string_view label);
  void set_fullscreen(std::string_view label, bool fullscreen);
  void open_devtools(std::string_view label);
  void show(std::string_view label);  // shown without being raised or focused
  void minimize(std::string_view label);
  void unminimize(std::string_view label);
  void focus(std::string_view label);  // raised and given the input focus
  void toggle_maximize(std::string_view label);
  // Asks to close the window as the window manager's close button does (the close_requested event decides).
  void request_close(std::string_view label);
  // Lets the user move the window with the pointer, from the last button press in its page (else from where
  // the pointer is now, with its first button). Does nothing once that button is up: the window manager
  // would take the next click to end the move, and the page would never see it.
  void begin_move_drag(std::string_view label);

  // Geometry in physical pixels (the toolkit's units times the window's scale factor). The position is the
  // outer frame's top-left corner; the size is the inner (client) area's.
  std::optional<std::pair<int, int>> position(std::string_view label) const;
  std::optional<std::pair<int, int>> size(std::string_view label) const;
  std::optional<int> scale_factor(std::string_view label) const;
  // The inner (client) area's top-left corner and the outer frame's size, in physical pixels.
  std::optional<std::pair<int, int>> inner_position(std::string_view label) const;
  std::optional<std::pair<int, int>> outer_size(std::string_view label) const;
  void move(std::string_view label, int x, int y);
  // `logical`: in the toolkit's units, else physical pixels.
  void resize(std::string_view label, int width, int height, bool logical);
  // The size limits the user may resize the window to, logical; none lifts a limit.
  void set_size_limits(std::string_view label, std::optional<std::pair<int, int>> min,
                       std::optional<std::pair<int, int>> max);

  // Any thread; posted to the main loop. There it sets the web view's user agent, reads it back and calls
  // `done` with nothing, or with the failure's text (no such window, the string did not take). A main loop
  // that is gone drops the action and `done` with it, uncalled.
  void set_user_agent(std::string label, std::string user_agent,
                      std::function<void(std::optional<std::string> error)> done);

  // What the toolkit holds of a window's settings; none for an unknown label.
  std::optional<WindowTraits> window_traits(std::string_view label) const;

  // Any thread.
  std::optional<WindowFacts> window_facts(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Any thread; posted to the main loop, never waited for. `window` empty sends to every window.
  // `payload_json` is one JSON value.
  void emit(std::string window, std::string event, std::string payload_json);
  // Any thread; posted to the main loop, never waited for. Runs `script` in the page of window `window`.
  void run_script(std::string window, std::string script);

  // Runs the main loop until quit() or until the last window is gone.
  void run();
  // Any thread.
  void quit();

  struct Window;  // internal

 private:
  friend struct ShellAccess;
  // Before a hidden window is shown: moves it back to its place.
  void put_back(std::string_view label, void* gtk_window);
  // True when the window is maximized (or asked to be): the size or place is kept for when it leaves that state
  // instead of being given now.
  bool keep_for_normal(std::string_view label, bool is_size, std::pair<int, int> value);
  ShellOptions options_;
  void* context_ = nullptr;  // WebKitWebContext*
  mutable std::mutex windows_mutex_;  // guards windows_ (the map; the windows' toolkit objects are main-only)
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  bool quit_requested_ = false;
  bool destroying_ = false;
};

// The monitors of the default display in the order it lists them; empty when there is no display.
std::vector<MonitorRect> monitor_rects();

struct MonitorDetails {
  std::string model;  // empty when the display does not tell
  MonitorRect area, work_area;
  int scale_factor = 1;
  bool primary = false;
};
std::vector<MonitorDetails> monitor_details();
// Where the pointer is on the default display, in physical pixels.
std::optional<std::pair<int, int>> pointer_position();
// Whether a pointer button is held down now, also while the window manager has the pointer for a move.
bool pointer_button_held();
// Whether the desktop asks applications for dark colours (the GTK setting or a dark theme name).
bool prefers_dark_theme();

// The version of the web engine the windows run ("2.42.1").
std::string web_engine_version();

// Starts GTK (no command-line parsing), naming the program for the window system. False when no display
// can be opened. Main thread, once.
bool start_toolkit(std::string_view program_name);

// The JavaScript that defines window.mavren in every page (exposed for tests).
std::string_view bridge_script();

}  // namespace mavren::platform::gtk
