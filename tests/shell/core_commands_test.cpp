// The framework's own commands behind every granted "plugin:" key, without a display: a fixed
// platform (windows, web views, monitors) stands in for GTK, and the real permission tables
// decide who may call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/config/context.hpp"
#include "shell/core/app.hpp"
#include "shell/core/format.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/path_text.hpp"
#include "shell/plugins/tray_host.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The user's folders GLib reports: set before anything asks GLib for them (it keeps the first
// answer for the life of the process).
const fs::path kHome = [] {
  // The process id in the name keeps concurrent runs of this binary from sharing or deleting each
  // other's home; remove_all clears anything left under the same name.
  fs::path home = fs::temp_directory_path() / shell::format("core-commands-test-{}", ::getpid());
  fs::remove_all(home);
  // The config folder must exist before the folder list is written into it, because
  // XDG_CONFIG_HOME points there. Only the documents entry is set, and the directory test expects
  // Document to resolve to home/Papers.
  fs::create_directories(home / "config");
  // "$HOME" stays literal in the file and is expanded against the HOME set just below.
  std::ofstream(home / "config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
  // Runs at process exit, by which time kHome is initialised, so the lambda needs no capture.
  std::atexit([] { fs::remove_all(kHome); });
  return home;
}();

// A platform with one window "main" (a child web view over it) and a second window "other",
// on two monitors; it records what the commands ask it to do.
class FixedHost : public shell::WindowHost {
 public:
  // Log of the changing requests only; the first test expects exactly one entry, so refused
  // callers must never reach the host.
  std::vector<std::string> actions;

  std::vector<std::string> window_labels() const override { return {"main", "other"}; }
  // Only "main" and "other" exist; any other label gives nullopt, which the commands answer as
  // "window not found: nowhere".
  std::optional<shell::WindowInfo> window(std::string_view label) const override {
    if (label != "main" && label != "other") return std::nullopt;
    shell::WindowInfo w;
    // The two windows get different titles, so the title row shows that a command without a label
    // reads the caller's window.
    w.title = label == "main" ? "Velquor" : "Other";
    // The inner area starts 64 pixels below the outer frame, and 1664 = 1600 + 64 for the outer
    // height. Both windows share this geometry, so outer_size for "other" gives 2000 × 1664.
    w.inner_position = {100, 64};
    w.inner_size = {2000, 1600};
    w.outer_position = {100, 0};
    w.outer_size = {2000, 1664};
    // Answered to the page as the float 2.0.
    w.scale_factor = 2;
    w.theme = shell::Theme::dark;
    w.focused = label == "main";
    w.visible = true;
    // Reads the member, so the internal_toggle_maximize row turns the next is_maximized answer
    // from false to true.
    w.maximized = maximized;
    return w;
  }
  // Every window reports the first monitor, so current_monitor equals monitor_wide.
  std::optional<shell::MonitorInfo> window_monitor(std::string_view) const override {
    return monitors().front();
  }
  std::vector<shell::MonitorInfo> monitors() const override {
    // Fields in order: name, position, size, work-area position, work-area size, scale. The work
    // area starts at y 32 and is 1440 − 32 = 1408 high.
    shell::MonitorInfo wide{"DP-1", {0, 0}, {2560, 1440}, {0, 32}, {2560, 1408}, 2};
    // A nameless monitor to the right of the first, which appears to the page as "name": null.
    shell::MonitorInfo side{std::nullopt, {2560, 0}, {1920, 1080}, {2560, 0}, {1920, 1080}, 1};
    return {wide, side};
  }
  std::optional<shell::MonitorInfo> primary_monitor() const override { return monitors().front(); }
  // Half-open bounds: (3000, 10.5) misses the wide monitor (3000 ≥ 0 + 2560) but falls in the side
  // one ([2560, 4480) × [0, 1080)). (-1, 0) falls in neither, so the answer is null rather than an
  // error.
  std::optional<shell::MonitorInfo> monitor_at(double x, double y) const override {
    for (const auto& m : monitors())
      if (x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
          y < m.position.y + double(m.size.height))
        return m;
    return std::nullopt;
  }
  std::optional<shell::PhysicalPosition> cursor_position() const override {
    return shell::PhysicalPosition{700, 300};
  }
  // Logs the request and flips the state that window() reports.
  std::expected<void, std::string> toggle_maximize(std::string_view label) override {
    actions.push_back(shell::format("toggle maximize {}", label));
    maximized = !maximized;
    return {};
  }
  // Each entry is label, window label, position and size. The child sits at x 480 with width 1520
  // (480 + 1520 = 2000). This list is fixed, so webview_position answers 480 even though creation
  // asked for x 240.
  std::vector<shell::WebViewInfo> webviews() const override {
    return {{"main", "main", {0, 0}, {2000, 1600}},
            {"other", "other", {0, 0}, {800, 600}},
            {"submission-form", "main", {480, 0}, {1520, 1600}}};
  }
  // Never logged in the tests: the devtools row is refused before reaching the host, so
  // host.actions stays at its one entry.
  std::expected<void, std::string> toggle_devtools(std::string_view label) override {
    actions.push_back(shell::format("devtools {}", label));
    return {};
  }

  // Starts false, so the first toggle makes the window maximized.
  bool maximized = false;
};

// Draws menus as text and keeps the last click handler of each.
class TextMenus : public shell::MenuHost {
 public:
  // Every popup and menu-bar drawing, in the order requested.
  std::vector<std::string> shown;
  // Handler of the most recent popup or menu bar; tests call it with an item id to stand for a
  // user's choice.
  shell::MenuActivation last_click;

  // Recursive text form: "<kind> <id> '<text>'", then any flags, accelerator, "=predefined" name
  // and icon size, then the children in brackets. For example, a disabled item reads "MenuItem
  // open 'Open file' disabled Ctrl+P".
  static std::string draw(const shell::MenuNode& node) {
    // Indexed by casting MenuKind to int, so this order must follow the enum's declaration order.
    static const char* kinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
    std::string out =
        shell::format("{} {} '{}'", kinds[static_cast<int>(node.kind)], node.id, node.text);
    if (!node.enabled) out += " disabled";
    // Only check items show a mark, and they always show one, checked or unchecked.
    if (node.kind == shell::MenuKind::check) out += node.checked ? " checked" : " unchecked";
    if (node.accelerator) out += " " + *node.accelerator;
    if (!node.predefined.empty()) out += " =" + node.predefined;
    if (node.icon) out += shell::format(" icon {}x{}", node.icon->width, node.icon->height);
    if (!node.children.empty()) {
      out += " [";
      for (std::size_t i = 0; i < node.children.size(); ++i)
        out += (i ? ", " : "") + draw(node.children[i]);
      out += "]";
    }
    return out;
  }
  std::expected<void, std::string> popup(std::string_view window, const shell::MenuNode& menu,
                                         std::optional<std::pair<double, double>> at,
                                         shell::MenuActivation click) override {
    // "pointer" when no position is given, which is how a popup without "at" is expected to read.
    std::string where = at ? shell::format("{},{}", at->first, at->second) : "pointer";
    shown.push_back(shell::format("popup {} at {}: {}", window, where, draw(menu)));
    // Replaces the previous handler; only the latest menu's clicks can be sent.
    last_click = std::move(click);
    return {};
  }
  std::expected<void, std::string> set_window_menu(std::string_view window,
                                                   const shell::MenuNode& menu,
                                                   shell::MenuActivation click) override {
    // A window menu bar is recorded as "bar <window>", so setting the app menu shows as one line
    // per window.
    shown.push_back(shell::format("bar {}: {}", window, draw(menu)));
    last_click = std::move(click);
    return {};
  }
};

// Records what the tray plug-in asks of the platform; clicks come from the test.
class RecordingTray : public shell::plugins::TrayHost {
 public:
  // Tray requests in order; comparing whole lists proves that some commands cause no tray request
  // at all.
  std::vector<std::string> actions;
  // Keyed by icon id with a transparent comparator, so lookups such as contains("tray-icon-1")
  // need no std::string.
  std::map<std::string, shell::plugins::TrayClick, std::less<>> clicks;
  std::map<std::string, shell::plugins::ImageResource, std::less<>> images;  // as handed over

  void add(std::string_view id, shell::plugins::TrayClick on_click) override {
    actions.push_back(shell::format("add {}", id));
    clicks[std::string(id)] = std::move(on_click);
  }
  void remove(std::string_view id) override { actions.push_back(shell::format("remove {}", id)); }
  // Copies width, height and pixels rather than keeping the pointer, so later size checks read the
  // test's own copy. A null image logs "none" and keeps any earlier copy.
  void set_icon(std::string_view id, const shell::plugins::ImageResource* image) override {
    if (image) {
      auto& kept = images[std::string(id)];
      kept.width = image->width;
      kept.height = image->height;
      kept.rgba = image->rgba;
    }
    actions.push_back(image ? shell::format("icon {} {}x{}", id, image->width, image->height)
                            : shell::format("icon {} none", id));
  }
  void set_tooltip(std::string_view id, const std::optional<std::string>& text) override {
    // Text is quoted in single quotes, and a cleared value logs as "none".
    actions.push_back(shell::format("tooltip {} {}", id, text ? "'" + *text + "'" : "none"));
  }
  void set_title(std::string_view id, const std::optional<std::string>& text) override {
    actions.push_back(shell::format("title {} {}", id, text ? "'" + *text + "'" : "none"));
  }
  void set_visible(std::string_view id, bool visible) override {
    actions.push_back(shell::format("visible {} {}", id, visible));
  }
};

// One object serves as both the backend and the tray platform. Its hosts are plain members, so
// tests inspect them through h.backend.
class FakeBackend : public shell::Backend, public shell::plugins::TrayPlatform {
 public:
  // Posted work waits here until run_queue; nothing runs by itself, so tests call run_queue after
  // clicks and emits before reading scripts.
  std::deque<std::function<void()>> queue;
  // One (web view label, script) pair per evaluate_script call; the event tests parse these to see
  // which web views were reached.
  std::vector<std::pair<std::string, std::string>> scripts;
  std::vector<std::string> calls;
  FixedHost host;
  TextMenus menus;
  RecordingTray tray;

  void post(std::function<void()> task) override { queue.push_back(std::move(task)); }
  // The loop tests emptiness again after every task, so work posted by a running task is drained
  // in the same call.
  void run_queue() {
    while (!queue.empty()) {
      // Each task is taken out before it runs, so work it posts is queued behind it.
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
  // Only records the script; it returns false every time and never calls the completion callback.
  bool evaluate_script(std::string_view label, std::string script, std::function<void()>) override {
    scripts.emplace_back(std::string(label), std::move(script));
    return false;
  }
  // Only recorded: the host's web view list stays fixed regardless of what is created.
  std::expected<void, std::string> create_child_webview(const shell::ChildWebViewSpec& s) override {
    calls.push_back(shell::format("create {} {}", s.label, s.url));
    return {};
  }
  std::expected<void, std::string> set_child_webview_size(std::string_view label, double w,
                                                          double h) override {
    // Sizes print as given, so the logical 700 × 800 request appears as "size submission-form 700
    // 800".
    calls.push_back(shell::format("size {} {} {}", label, w, h));
    return {};
  }
  std::expected<void, std::string> focus_child_webview(std::string_view label) override {
    calls.push_back(shell::format("focus {}", label));
    return {};
  }
  std::expected<void, std::string> set_child_webview_visible(std::string_view label,
                                                             bool visible) override {
    calls.push_back(shell::format("visible {} {}", label, visible));
    return {};
  }
  std::expected<void, std::string> close_child_webview(std::string_view label) override {
    calls.push_back(shell::format("close {}", label));
    return {};
  }
  // These three accessors hand the App the members above, which is how the commands reach the
  // fixed host, the text menus and the recording tray.
  shell::WindowHost* window_host() override { return &host; }
  shell::MenuHost* menu_host() override { return &menus; }
  shell::plugins::TrayHost* tray_host() override { return &tray; }
};

// The one caller the permission tables grant: window "main", web view "main", the app's own
// origin.
const shell::IpcCaller kMain{"main", "main", "zorui://localhost"};

struct Harness {
  // Shared with the App through parts.backend; Harness keeps its own pointer to inspect what the
  // commands did.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::unique_ptr<shell::App> app;
  std::string token;

  Harness() {
    shell::Builder builder;
    shell::Builder::Parts parts;
    // The real application context, built with no embedded assets.
    parts.context = zorvane_ui::config::build_app_context(shell::EmbeddedAssets{});
    parts.backend = backend;
    // Only the framework's core plug-ins are installed, which is why the program's own plug-in
    // keys are left out of the comparison.
    parts.core_plugins = shell::plugins::core_plugins();
    app = std::move(*builder.build(std::move(parts)));
    const std::string script = app->bootstrap_script();
    auto at = script.find("var token = ");
    // "var token = " is 12 characters, so the text between it and the next ';' is a JSON string
    // literal. Parsing it decodes any escapes, and every message sent must carry the token.
    token = json::parse(script.substr(at + 12, script.find(';', at) - at - 12)).get<std::string>();
  }

  // The answer as the page sees it: {"ok": true, "value": …} or {"ok": false, "error": …}.
  json send(const shell::IpcCaller& caller, const std::string& cmd, json args = json::object()) {
    json message{{"cmd", cmd}, {"args", std::move(args)}, {"token", token}};
    // Stays empty if no reply arrives during handle_message. The answer {"unanswered": cmd} then
    // equals no expected row, so the row fails and names the command.
    std::optional<shell::IpcAnswer> answer;
    app->handle_message(caller, message.dump(),
                        shell::IpcReply([&](shell::IpcAnswer a) { answer = std::move(a); }));
    if (!answer) return json{{"unanswered", cmd}};
    // The answer text is JSON for either the value or the error, wrapped below in the same shape
    // ok() and error() build.
    json value = json::parse(answer->json);
    return answer->ok ? json{{"ok", true}, {"value", value}}
                      : json{{"ok", false}, {"error", value}};
  }
};

// Expected-answer shapes, matching what send returns.
json ok(json value) {
  return {{"ok", true}, {"value", std::move(value)}};
}
json error(std::string text) {
  return {{"ok", false}, {"error", std::move(text)}};
}

// The keys the program's own plug-ins answer (tested with those plug-ins); every other granted
// key belongs to the framework's core plug-ins.
bool own_plugin_key(std::string_view key) {
  // Keys with these prefixes are skipped when listing the granted keys to compare with the table.
  return key.starts_with("plugin:http|") || key.starts_with("plugin:sentry|") ||
         key.starts_with("plugin:updater|");
}

// A PNG file's bytes. The tests expect it to decode to 2 × 2 pixels, matching kPngRgba's 16 values
// (4 pixels × 4 channels).
const std::vector<std::uint8_t> kPng = {
    137, 80,  78,  71,  13,  10,  26,  10,  0,  0,   0,   13, 73,  72,  68, 82, 0,  0,  0,   2,
    0,   0,   0,   2,   8,   6,   0,   0,   0,  114, 182, 13, 36,  0,   0,  0,  20, 73, 68,  65,
    84,  120, 156, 99,  248, 207, 192, 240, 31, 8,   27,  24, 192, 52,  16, 0,  0,  63, 215, 8,
    121, 143, 19,  138, 138, 0,   0,   0,   0,  73,  69,  78, 68,  174, 66, 96, 130};
// Its pixels, as ImageMagick reads them: red, half-transparent green, transparent blue, white.
const json kPngRgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 255};
// An icon file, read through image|from_path; the tests expect its size to be 2 × 1.
const std::vector<std::uint8_t> kIco = {
    0, 0, 1, 0, 1, 0, 2, 1, 0, 0, 1, 0,  32, 0,  52, 0,   0,  0,  22, 0,   0, 0, 40, 0, 0,
    0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0,  0,  0,  0,   0,  0,  0,  0,   0, 0, 0,  0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  30, 20, 10, 255, 60, 50, 40, 255, 0, 0, 0,  0};

// A command key, its arguments, and the answer send should return for kMain.
struct Row {
  std::string key;
  json args;
  json expected;
};

// One page session over every granted core key, in order (later rows use the resources that
// earlier ones made).
std::vector<Row> every_core_key() {
  // AppData resolves under XDG_DATA_HOME plus the application identifier; the resolve_directory
  // row and the from_path image rows rely on this folder.
  const std::string data = (kHome / "data/com.velquor.zorvane-ui").string();
  // The same values FixedHost gives, as the page receives them: the scale factor as a float and
  // the work area nested.
  const json monitor_wide = json::parse(R"({"name":"DP-1","position":{"x":0,"y":0},
      "size":{"width":2560,"height":1440},"workArea":{"position":{"x":0,"y":32},
      "size":{"width":2560,"height":1408}},"scaleFactor":2.0})");
  const json monitor_side = json::parse(R"({"name":null,"position":{"x":2560,"y":0},
      "size":{"width":1920,"height":1080},"workArea":{"position":{"x":2560,"y":0},
      "size":{"width":1920,"height":1080}},"scaleFactor":1.0})");
  // Order matters: listen returns event id 1, which unlisten uses; toggle runs before
  // is_maximized; a webview_size without a label reads the caller's web view. Path traces: join
  // drops "", and "../b" cancels "a", giving "b/c.txt". resolve restarts at the absolute "/etc",
  // and ".." then leaves "/y". extname takes only the last dot. Image ids run 1 to 3, and id 1 is
  // closed at the end.
  std::vector<Row> rows = {
      {"plugin:app|version", {}, ok("0.5.2")},
      {"plugin:app|name", {}, ok("Velquor")},
      {"plugin:app|identifier", {}, ok("com.velquor.zorvane-ui")},
      {"plugin:app|shell_version", {}, ok("0.1.0")},
      {"plugin:app|bundle_type", {}, ok(nullptr)},
      {"plugin:app|register_listener", {{"event", "back-button"}, {"handler", 4}}, ok(nullptr)},
      {"plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 4}}, ok(nullptr)},

      {"plugin:event|listen",
       {{"event", "ping"}, {"target", {{"kind", "Any"}}}, {"handler", 7}},
       ok(1)},
      {"plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}, ok(nullptr)},
      {"plugin:event|emit_to",
       {{"target", {{"kind", "Webview"}, {"label", "main"}}}, {"event", "ping"}, {"payload", 2}},
       ok(nullptr)},
      {"plugin:event|unlisten", {{"event", "ping"}, {"eventId", 1}}, ok(nullptr)},

      {"plugin:window|get_all_windows", {}, ok({"main", "other"})},
      {"plugin:window|title", {}, ok("Velquor")},
      {"plugin:window|inner_position", {}, ok({{"x", 100}, {"y", 64}})},
      {"plugin:window|outer_position", {}, ok({{"x", 100}, {"y", 0}})},
      {"plugin:window|inner_size", {}, ok({{"width", 2000}, {"height", 1600}})},
      {"plugin:window|outer_size", {{"label", "other"}}, ok({{"width", 2000}, {"height", 1664}})},
      {"plugin:window|scale_factor", {}, ok(2.0)},
      {"plugin:window|theme", {}, ok("dark")},
      {"plugin:window|is_focused", {}, ok(true)},
      {"plugin:window|is_visible", {}, ok(true)},
      {"plugin:window|is_always_on_top", {}, ok(false)},
      {"plugin:window|is_closable", {}, ok(true)},
      {"plugin:window|is_decorated", {}, ok(true)},
      {"plugin:window|is_enabled", {}, ok(true)},
      {"plugin:window|is_fullscreen", {}, ok(false)},
      {"plugin:window|is_maximizable", {}, ok(true)},
      {"plugin:window|is_minimizable", {}, ok(true)},
      {"plugin:window|is_minimized", {}, ok(false)},
      {"plugin:window|is_resizable", {}, ok(true)},
      {"plugin:window|internal_toggle_maximize", {}, ok(nullptr)},
      {"plugin:window|is_maximized", {}, ok(true)},
      {"plugin:window|current_monitor", {}, ok(monitor_wide)},
      {"plugin:window|primary_monitor", {}, ok(monitor_wide)},
      {"plugin:window|available_monitors", {}, ok({monitor_wide, monitor_side})},
      {"plugin:window|monitor_from_point", {{"x", 3000}, {"y", 10.5}}, ok(monitor_side)},
      {"plugin:window|cursor_position", {}, ok({{"x", 700}, {"y", 300}})},

      {"plugin:webview|create_webview",
       {{"windowLabel", "main"},
        {"options",
         {{"label", "submission-form"},
          {"url", "https://forms.example/a"},
          {"x", 240},
          {"y", 0},
          {"width", 760},
          {"height", 800}}}},
       ok(nullptr)},
      {"plugin:webview|set_webview_size",
       {{"label", "submission-form"}, {"value", {{"Logical", {{"width", 700}, {"height", 800}}}}}},
       ok(nullptr)},
      {"plugin:webview|set_webview_focus", {{"label", "submission-form"}}, ok(nullptr)},
      {"plugin:webview|webview_hide", {{"label", "submission-form"}}, ok(nullptr)},
      {"plugin:webview|webview_show", {{"label", "submission-form"}}, ok(nullptr)},
      {"plugin:webview|get_all_webviews",
       {},
       ok(json::parse(R"([{"label":"main","windowLabel":"main"},
                          {"label":"other","windowLabel":"other"},
                          {"label":"submission-form","windowLabel":"main"}])"))},
      {"plugin:webview|webview_position",
       {{"label", "submission-form"}},
       ok({{"x", 480}, {"y", 0}})},
      {"plugin:webview|webview_size", {}, ok({{"width", 2000}, {"height", 1600}})},
      {"plugin:webview|internal_toggle_devtools",
       {},
       error("developer tools are only available in a development build")},
      {"plugin:webview|webview_close", {{"label", "submission-form"}}, ok(nullptr)},

      {"plugin:path|normalize", {{"path", "/a//b/./c/../d/"}}, ok("/a/b/d/")},
      {"plugin:path|join", {{"paths", {"a", "", "../b", "c.txt"}}}, ok("b/c.txt")},
      {"plugin:path|resolve", {{"paths", {"/srv", "x", "/etc", "../y"}}}, ok("/y")},
      {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, ok("/a/b")},
      {"plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}, ok(".gz")},
      {"plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, ok("c")},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, ok(false)},
      {"plugin:path|resolve_directory",
       {{"directory", "AppData"}, {"path", "images/a.png"}},
       ok(data + "/images/a.png")},

      {"plugin:image|new",
       {{"width", 2}, {"height", 1}, {"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}},
       ok(1)},
      {"plugin:image|from_bytes", {{"bytes", kPng}}, ok(2)},
      {"plugin:image|from_path", {{"path", "icons/tiny.ico"}}, ok(3)},
      {"plugin:image|rgba", {{"rid", 2}}, ok(kPngRgba)},
      {"plugin:image|size", {{"rid", 3}}, ok({{"width", 2}, {"height", 1}})},
      {"plugin:resources|close", {{"rid", 1}}, ok(nullptr)},
  };
  // Prefixes a menu command name to form its key.
  const auto menu = [](std::string command, json args, json expected) {
    return Row{"plugin:menu|" + command, std::move(args), std::move(expected)};
  };
  // Ids continue after the images: open 4, dark 5, sep 6, logo 7, bar 8. Trace of bar: [open] →
  // append dark [open, dark] → prepend logo [logo, open, dark] → insert sep at 2 [logo, open, sep,
  // dark], as items shows. Removing sep and then position 0 leaves [open, dark]. Items may be
  // given as [rid, kind] or as a bare rid.
  const std::vector<Row> menus = {
      menu("new",
           {{"kind", "MenuItem"},
            {"options", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}}},
            {"handler", 21}},
           ok({4, "open"})),
      menu("new",
           {{"kind", "Check"}, {"options", {{"id", "dark"}, {"text", "Dark"}, {"checked", true}}}},
           ok({5, "dark"})),
      menu("new", {{"kind", "Predefined"}, {"options", {{"id", "sep"}, {"item", "Separator"}}}},
           ok({6, "sep"})),
      menu("new", {{"kind", "Icon"}, {"options", {{"id", "logo"}, {"text", "Logo"}, {"icon", 2}}}},
           ok({7, "logo"})),
      menu("new", {{"kind", "Menu"}, {"options", {{"id", "bar"}, {"items", {{4, "MenuItem"}}}}}},
           ok({8, "bar"})),
      menu("append", {{"rid", 8}, {"kind", "Menu"}, {"items", {{5, "Check"}}}}, ok(nullptr)),
      menu("prepend", {{"rid", 8}, {"kind", "Menu"}, {"items", {7}}}, ok(nullptr)),
      menu("insert",
           {{"rid", 8}, {"kind", "Menu"}, {"items", {{6, "Predefined"}}}, {"position", 2}},
           ok(nullptr)),
      menu("items", {{"rid", 8}, {"kind", "Menu"}},
           ok(json::parse(R"([[7,"Icon","logo"],[4,"MenuItem","open"],[6,"Predefined","sep"],
                              [5,"Check","dark"]])"))),
      menu("get", {{"rid", 8}, {"kind", "Menu"}, {"id", "dark"}}, ok({5, "Check", "dark"})),
      menu("text", {{"rid", 4}, {"kind", "MenuItem"}}, ok("Open")),
      menu("set_text", {{"rid", 4}, {"kind", "MenuItem"}, {"text", "Open file"}}, ok(nullptr)),
      menu("is_enabled", {{"rid", 4}, {"kind", "MenuItem"}}, ok(true)),
      menu("set_enabled", {{"rid", 4}, {"kind", "MenuItem"}, {"enabled", false}}, ok(nullptr)),
      menu("is_checked", {{"rid", 5}, {"kind", "Check"}}, ok(true)),
      menu("set_checked", {{"rid", 5}, {"kind", "Check"}, {"checked", false}}, ok(nullptr)),
      menu("set_accelerator", {{"rid", 4}, {"kind", "MenuItem"}, {"accelerator", "Ctrl+P"}},
           ok(nullptr)),
      menu("set_icon", {{"rid", 7}, {"kind", "Icon"}, {"icon", 3}}, ok(nullptr)),
      menu("remove", {{"rid", 8}, {"kind", "Menu"}, {"item", {6, "Predefined"}}}, ok(nullptr)),
      menu("remove_at", {{"rid", 8}, {"kind", "Menu"}, {"position", 0}}, ok({7, "Icon", "logo"})),
      menu("popup", {{"rid", 8}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}},
           ok(nullptr)),
      menu("set_as_window_menu", {{"rid", 8}, {"kind", "Menu"}}, ok(nullptr)),
      // Nineteen new ids: the menu is the last of them.
      menu("create_default", json::object(), ok({27, "menu-item-19"})),
      menu("set_as_app_menu", {{"rid", 27}}, ok(nullptr)),
      menu("set_as_help_menu_for_nsapp", {{"rid", 27}},
           error("Command plugin:menu|set_as_help_menu_for_nsapp is not supported here: the macOS "
                 "application menu has no counterpart here")),
      menu("set_as_windows_menu_for_nsapp", {{"rid", 27}},
           error("Command plugin:menu|set_as_windows_menu_for_nsapp is not supported here: the "
                 "macOS application menu has no counterpart here")),
  };
  // create_default makes nineteen ids (9 to 27), so the tray rows continue at 28.
  rows.insert(rows.end(), menus.begin(), menus.end());
  const auto tray = [](std::string command, json args, json expected) {
    return Row{"plugin:tray|" + command, std::move(args), std::move(expected)};
  };
  // tray|new gets 28; get_by_id hands out a new id, 29, for the same icon, and set_icon through 29
  // changes it (image 3, 2 × 1). Clearing the menu, left-click, template and temp-dir settings
  // cause no tray request, as the expected action list shows.
  const std::vector<Row> trays = {
      tray("new",
           {{"options",
             {{"id", "velquor"},
              {"icon", 2},
              {"tooltip", "Velquor"},
              {"title", "Velquor tray"},
              {"menu", {8, "Menu"}}}},
            {"handler", 30}},
           ok({28, "velquor"})),
      tray("get_by_id", {{"id", "velquor"}}, ok(29)),
      tray("set_icon", {{"rid", 29}, {"icon", 3}}, ok(nullptr)),
      tray("set_menu", {{"rid", 28}, {"menu", nullptr}}, ok(nullptr)),
      tray("set_tooltip", {{"rid", 28}, {"tooltip", nullptr}}, ok(nullptr)),
      tray("set_title", {{"rid", 28}, {"title", "Velquor 2"}}, ok(nullptr)),
      tray("set_visible", {{"rid", 28}, {"visible", false}}, ok(nullptr)),
      tray("set_show_menu_on_left_click", {{"rid", 28}, {"onLeft", false}}, ok(nullptr)),
      tray("set_icon_as_template", {{"rid", 28}, {"asTemplate", true}}, ok(nullptr)),
      tray("set_temp_dir_path", {{"rid", 28}, {"path", "/tmp/icons"}}, ok(nullptr)),
      tray("remove_by_id", {{"id", "velquor"}}, ok(nullptr)),
  };
  rows.insert(rows.end(), trays.begin(), trays.end());
  return rows;
}

// Creates the parent folders first and writes in binary mode so the image bytes arrive unchanged.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST(CoreCommands, EveryGrantedKeyAnswersAndIsRefusedToOtherCallers) {
  // Written before the rows run because the from_path row reads icons/tiny.ico relative to
  // AppData.
  write_file(kHome / "data/com.velquor.zorvane-ui/icons/tiny.ico", kIco);
  Harness h;
  const auto rows = every_core_key();

  std::set<std::string> in_table;
  for (const auto& row : rows) in_table.insert(row.key);
  std::set<std::string> granted;
  // Both directions are checked: a granted key without a row and a row for an ungranted key each
  // break the set equality.
  for (const auto& [key, grants] : zorvane_ui::config::resolved_table().allowed)
    if (!own_plugin_key(key)) granted.insert(key);
  // Each granted core key has its row, and the table holds no key that is not granted.
  EXPECT_EQ(in_table, granted);

  // None of these matches kMain on window, web view and origin together, so each must be refused
  // by the permission tables.
  const std::vector<shell::IpcCaller> refused = {
      {"main", "submission-form", "https://forms.example"},
      {"main", "main", "https://forms.example"},
      {"other", "other", "zorui://localhost"},
  };
  // Refused calls go first for every row, so they must leave no trace: the action lists below hold
  // only kMain's effects, e.g. a single "toggle maximize main".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    for (const auto& caller : refused) {
      EXPECT_EQ(h.send(caller, row.key, row.args),
                error(shell::format("Command {} not allowed by ACL", row.key)))
          << caller.webview_label << " " << caller.origin;
    }
    EXPECT_EQ(h.send(kMain, row.key, row.args), row.expected);
  }
  EXPECT_THAT(h.backend->host.actions, ::testing::ElementsAre("toggle maximize main"));
  // Creation applies icon, tooltip and title, then makes the icon visible. Later, the id-29
  // set_icon gives 2 × 1, a null tooltip gives "none", and removal comes last.
  EXPECT_THAT(h.backend->tray.actions,
              ::testing::ElementsAre("add velquor", "icon velquor 2x2", "tooltip velquor 'Velquor'",
                                     "title velquor 'Velquor tray'", "visible velquor true",
                                     "icon velquor 2x1", "tooltip velquor none",
                                     "title velquor 'Velquor 2'", "visible velquor false",
                                     "remove velquor"));
  EXPECT_THAT(h.backend->calls,
              ::testing::ElementsAre("create submission-form https://forms.example/a",
                                     "size submission-form 700 800", "focus submission-form",
                                     "visible submission-form false",
                                     "visible submission-form true", "close submission-form"));
  // The bar after the edits: open renamed, disabled and given Ctrl+P; dark unchecked; logo and sep
  // removed. A menu with no text draws as ''.
  const std::string bar =
      "Menu bar '' [MenuItem open 'Open file' disabled Ctrl+P, Check dark 'Dark' unchecked]";
  // Generated ids number each item before the submenu holding it and the menu last, so the whole
  // menu is menu-item-19.
  const std::string defaults =
      "Menu menu-item-19 '' [Submenu menu-item-18 'File' [Predefined menu-item-16 'Close Window' "
      "=CloseWindow, Predefined menu-item-17 'Quit' =Quit], Submenu menu-item-8 'Edit' "
      "[Predefined menu-item-1 'Undo' =Undo, Predefined menu-item-2 'Redo' =Redo, Predefined "
      "menu-item-3 '' =Separator, Predefined menu-item-4 'Cut' =Cut, Predefined menu-item-5 "
      "'Copy' =Copy, Predefined menu-item-6 'Paste' =Paste, Predefined menu-item-7 'Select All' "
      "=SelectAll], Submenu menu-item-10 'View' [Predefined menu-item-9 'Toggle Full Screen' "
      "=Fullscreen], Submenu menu-item-15 'Window' [Predefined menu-item-11 'Minimize' "
      "=Minimize, Predefined menu-item-12 'Maximize' =Maximize, Predefined menu-item-13 '' "
      "=Separator, Predefined menu-item-14 'Close Window' =CloseWindow]]";
  // set_as_app_menu draws the default menu on both windows, replacing the earlier bar on main.
  EXPECT_THAT(h.backend->menus.shown,
              ::testing::ElementsAre("popup main at 10,20: " + bar, "bar main: " + bar,
                                     "bar main: " + defaults, "bar other: " + defaults));
  // A click on a check item flips its mark; a click reaches the item's page callback.
  h.backend->menus.shown.clear();
  // Cleared so only the delivery caused by the clicks below is checked.
  h.backend->scripts.clear();
  // Re-enabled so the next popup shows open without "disabled"; no kind is given, so the kind
  // argument is optional here.
  EXPECT_EQ(h.send(kMain, "plugin:menu|set_enabled", {{"rid", 4}, {"enabled", true}}), ok(nullptr));
  EXPECT_EQ(h.send(kMain, "plugin:menu|popup", {{"rid", 8}}), ok(nullptr));
  // A copy of the handler, kept because later drawings replace last_click.
  auto click = h.backend->menus.last_click;
  // dark was unchecked by set_checked false, so this click should check it again.
  click("dark");
  // open carries page handler 21; its delivery is posted and reaches the script list only after
  // run_queue.
  click("open");
  h.backend->run_queue();
  EXPECT_EQ(h.send(kMain, "plugin:menu|is_checked", {{"rid", 5}}), ok(true));
  // The batch [[21,"open"]] is passed to the page's delivery function as a JSON string literal,
  // guarded so a page without that function does nothing.
  EXPECT_THAT(
      h.backend->scripts,
      ::testing::ElementsAre(std::pair<std::string, std::string>(
          "main", R"(typeof __zoruiDeliver==="function"&&__zoruiDeliver("[[21,\"open\"]]");)")));
  // Menu bars are drawn again after each change; the pop-up shows the menu as it is.
  std::vector<std::string> popups;
  for (const auto& shown : h.backend->menus.shown)
    if (shown.starts_with("popup")) popups.push_back(shown);
  EXPECT_THAT(popups, ::testing::ElementsAre("popup main at pointer: Menu bar '' [MenuItem open "
                                             "'Open file' Ctrl+P, Check dark 'Dark' unchecked]"));
  EXPECT_EQ(h.backend->menus.shown.back(), "bar other: " + defaults);

  // The closed image is gone, answered as resources|close answers it; the others stay.
  EXPECT_EQ(h.send(kMain, "plugin:image|size", {{"rid", 1}}), error("resource id 1 is invalid"));
  EXPECT_EQ(h.send(kMain, "plugin:image|rgba", {{"rid", 4}}),
            error("resource id 4 is not an image"));
  EXPECT_EQ(h.send(kMain, "plugin:resources|close", {{"rid", 1}}),
            error("resource id 1 is invalid"));
  EXPECT_EQ(h.send(kMain, "plugin:image|size", {{"rid", 2}}), ok({{"width", 2}, {"height", 2}}));
}

TEST(CoreCommands, ATrayIconClickPopsUpItsMenuAsItIsNow) {
  Harness h;
  // No tray id is given, so one is generated ("tray-icon-1"). The item's text is changed after the
  // tray was created, and the menu's id is then closed while the tray still holds the menu.
  const std::vector<Row> setup = {
      {"plugin:menu|new",
       {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}}}, {"handler", 21}},
       ok({1, "open"})},
      {"plugin:menu|new",
       {{"kind", "Menu"}, {"options", {{"id", "m"}, {"items", {1}}}}},
       ok({2, "m"})},
      {"plugin:tray|new", {{"options", {{"menu", {2, "Menu"}}}}}, ok({3, "tray-icon-1"})},
      {"plugin:menu|set_text", {{"rid", 1}, {"text", "Open file"}}, ok(nullptr)},
      // The icon keeps its menu when the page closes the menu's id.
      {"plugin:resources|close", {{"rid", 2}}, ok(nullptr)},
  };
  for (const auto& row : setup) {
    EXPECT_EQ(h.send(kMain, row.key, row.args), row.expected) << row.key;
  }
  auto& clicks = h.backend->tray.clicks;
  // Checked first because operator[] below would otherwise insert an empty handler.
  ASSERT_TRUE(clicks.contains("tray-icon-1"));
  const auto click = clicks["tray-icon-1"];
  const std::string menu = "popup main at pointer: Menu m '' [MenuItem open 'Open file']";
  // Both buttons pop up the menu; an item chosen there reaches the page's handler.
  click(shell::plugins::TrayButton::left);
  click(shell::plugins::TrayButton::right);
  EXPECT_THAT(h.backend->menus.shown, ::testing::ElementsAre(menu, menu));
  h.backend->scripts.clear();
  // The popup's handler, so choosing open reaches page handler 21 after run_queue.
  h.backend->menus.last_click("open");
  h.backend->run_queue();
  EXPECT_THAT(
      h.backend->scripts,
      ::testing::ElementsAre(std::pair<std::string, std::string>(
          "main", R"(typeof __zoruiDeliver==="function"&&__zoruiDeliver("[[21,\"open\"]]");)")));
  // What the page changes decides what the next clicks show.
  const std::vector<std::pair<Row, std::vector<std::string>>> steps = {
      {{"plugin:tray|set_show_menu_on_left_click", {{"rid", 3}, {"onLeft", false}}, ok(nullptr)},
       {menu}},
      {{"plugin:tray|set_menu", {{"rid", 3}, {"menu", nullptr}}, ok(nullptr)}, {}},
      {{"plugin:tray|remove_by_id", {{"id", "tray-icon-1"}}, ok(nullptr)}, {}},
  };
  // shown is cleared before each pair of clicks, so each step's expectation covers only those two
  // clicks.
  for (const auto& [row, shown] : steps) {
    EXPECT_EQ(h.send(kMain, row.key, row.args), row.expected) << row.key;
    h.backend->menus.shown.clear();
    click(shell::plugins::TrayButton::left);
    click(shell::plugins::TrayButton::right);
    EXPECT_EQ(h.backend->menus.shown, shown) << row.key;
  }
  // No icon, tooltip or title was given, so only add, visible and remove reach the tray. Menu and
  // left-click changes cause no tray requests.
  EXPECT_THAT(
      h.backend->tray.actions,
      ::testing::ElementsAre("add tray-icon-1", "visible tray-icon-1 true", "remove tray-icon-1"));
}

// The tray holds a bounded number of icons, and each keeps its image at the size a tray shows
// it: a large image is scaled down once, its proportions and colours kept.
TEST(CoreCommands, TrayIconsAreBoundedAndKeepTheirImageAtTheShownSize) {
  Harness h;
  // 512 x 128: the left half red, the right half blue.
  json rgba = json::array();
  // 128 rows × 512 columns × 4 channels = 262,144 values; columns 0 to 255 are red, the rest blue.
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 512; ++x)
      for (int c : x < 256 ? std::array{255, 0, 0, 255} : std::array{0, 0, 255, 255})
        rgba.push_back(c);
  ASSERT_EQ(h.send(kMain, "plugin:image|new", {{"width", 512}, {"height", 128}, {"rgba", rgba}}),
            ok(1));
  ASSERT_EQ(h.send(kMain, "plugin:image|new",
                   {{"width", 2}, {"height", 1}, {"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}}),
            ok(2));
  // Image ids 1 and 2 come first, so icon i gets id i + 2: icon-1 is 3, icon-64 is 66.
  for (int i = 1; i <= 64; ++i) {
    const std::string id = "icon-" + std::to_string(i);
    ASSERT_EQ(h.send(kMain, "plugin:tray|new", {{"options", {{"id", id}, {"icon", 1}}}}),
              ok({i + 2, id}));
  }
  // The 65th icon is refused. Removing icon-1 frees a slot, and one-more gets 67, so the refused
  // call used no id. A call with no options is still refused while the tray is full. Id 4 is
  // icon-2, which gets the small image.
  const std::vector<Row> rows = {
      {"plugin:tray|new",
       {{"options", {{"id", "one-more"}}}},
       error("at most 64 tray icons can exist at once")},
      {"plugin:tray|remove_by_id", {{"id", "icon-1"}}, ok(nullptr)},
      {"plugin:tray|new", {{"options", {{"id", "one-more"}}}}, ok({67, "one-more"})},
      {"plugin:tray|new", json::object(), error("at most 64 tray icons can exist at once")},
      {"plugin:tray|set_icon", {{"rid", 4}, {"icon", 2}}, ok(nullptr)},
  };
  for (const auto& row : rows)
    EXPECT_EQ(h.send(kMain, row.key, row.args), row.expected) << row.key << " " << row.args;

  // 512 × 128 scaled to 64 × 16, a factor of 8 on both sides, so 4:1 is kept and 64 × 16 × 4 =
  // 4096 bytes remain.
  const auto& shown = h.backend->tray.images.at("icon-64");
  EXPECT_EQ(shown.width, 64u);
  EXPECT_EQ(shown.height, 16u);
  ASSERT_EQ(shown.rgba.size(), 64u * 16 * 4);
  // The four channels of pixel number `at`, counting row by row.
  const auto pixel = [&](std::size_t at) {
    return std::vector<int>(shown.rgba.begin() + at * 4, shown.rgba.begin() + at * 4 + 4);
  };
  // The first pixel (top left) stays red and the last, 1023 (bottom right), stays blue, so both
  // halves survive the scaling.
  EXPECT_EQ(pixel(0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(64 * 16 - 1), (std::vector<int>{0, 0, 255, 255}));
  // A small image is kept as it is.
  const auto& small = h.backend->tray.images.at("icon-2");
  EXPECT_EQ(small.width, 2u);
  EXPECT_EQ(small.rgba, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Icon "a" gets id 1, so `icon` and `menu` given as 1 name a tray icon and are refused. Id 7 does
// not exist. After remove_by_id, id 1 still answers with the removal, and get_by_id gives null. An
// empty array counts as no arguments. The last icon gets id 2, so failed calls used no ids, and
// its generated name starts at 1 although icon a came first.
TEST(CoreCommands, TrayArgumentFaultsAreAnsweredWithTheirReason) {
  Harness h;
  const std::vector<Row> rows = {
      {"plugin:tray|new", {{"options", {{"id", "a"}}}}, ok({1, "a"})},
      {"plugin:tray|new",
       {{"options", {{"id", "a"}}}},
       error("a tray icon with the id `a` exists already")},
      {"plugin:tray|new",
       {{"options", {{"id", 5}}}},
       error("invalid args `options` for command `plugin:tray|new`: `id` is not a text")},
      {"plugin:tray|new",
       {{"options", {{"icon", 1}}}},
       error("invalid args `icon` for command `plugin:tray|new`: not an image resource id")},
      {"plugin:tray|new",
       {{"options", {{"menu", {1, "Menu"}}}}},
       error("invalid args `menu` for command `plugin:tray|new`: resource id 1 is not a menu")},
      {"plugin:tray|new",
       {{"handler", "x"}},
       error("invalid args `handler` for command `plugin:tray|new`: not a callback id")},
      {"plugin:tray|set_title",
       {{"rid", 1}, {"title", 5}},
       error("invalid args `title` for command `plugin:tray|set_title`: wrong type")},
      {"plugin:tray|set_visible",
       {{"rid", 1}},
       error("invalid args `visible` for command `plugin:tray|set_visible`: missing")},
      {"plugin:tray|set_icon",
       {{"rid", 7}, {"icon", nullptr}},
       error("resource id 7 is not a tray icon")},
      {"plugin:tray|remove_by_id", {{"id", "a"}}, ok(nullptr)},
      {"plugin:tray|set_tooltip",
       {{"rid", 1}, {"tooltip", "x"}},
       error("the tray icon `a` was removed")},
      {"plugin:tray|get_by_id", {{"id", "a"}}, ok(nullptr)},
      {"plugin:tray|new",
       {{"options", {{"iconAsTemplate", "yes"}}}},
       error("invalid args `options` for command `plugin:tray|new`: `iconAsTemplate` has the wrong "
             "type")},
      {"plugin:tray|new", json::array(), ok({2, "tray-icon-1"})},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(h.send(kMain, row.key, row.args), row.expected) << row.key << " " << row.args;
  }
}

// Range and type checks: a point off every monitor gives null rather than an error; a Window
// target needs a label; a negative handler and a channel value of 256 are wrong types; a side of 0
// is outside 1 to 4096. Audio fails because the folder file names only documents. A Menu cannot go
// inside a Submenu, a submenu cannot hold itself, and a given kind must match the id.
TEST(CoreCommands, ArgumentFaultsAreAnsweredWithTheirReason) {
  Harness h;
  const std::vector<Row> rows = {
      {"plugin:window|title", {{"label", "nowhere"}}, error("window not found: nowhere")},
      {"plugin:window|title",
       {{"label", 5}},
       error("invalid args `label` for command `plugin:window|title`: wrong type")},
      {"plugin:window|monitor_from_point",
       {{"x", 1}},
       error("invalid args `y` for command `plugin:window|monitor_from_point`: missing")},
      {"plugin:window|monitor_from_point", {{"x", -1}, {"y", 0}}, ok(nullptr)},
      {"plugin:webview|webview_size", {{"label", "gone"}}, error("webview not found: gone")},
      {"plugin:event|emit",
       {{"event", "no spaces"}},
       error("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.")},
      {"plugin:event|emit_to",
       {{"event", "x"}, {"target", {{"kind", "Screen"}}}},
       error("invalid args `target` for command `plugin:event|emit_to`: not an event target")},
      {"plugin:event|emit_to",
       {{"event", "x"}, {"target", {{"kind", "Window"}}}},
       error("invalid args `target` for command `plugin:event|emit_to`: not an event target")},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", -3}},
       error("invalid args `handler` for command `plugin:event|listen`: wrong type")},
      {"plugin:app|remove_listener",
       {{"event", "back-button"}, {"channelId", 9}},
       error("no listener 9 for the app event `back-button`")},
      {"plugin:path|join",
       {{"paths", "a/b"}},
       error("invalid args `paths` for command `plugin:path|join`: wrong type")},
      {"plugin:path|resolve_directory",
       {{"directory", "Nowhere"}},
       error("unknown base directory `Nowhere`")},
      {"plugin:path|resolve_directory",
       {{"directory", "Audio"}},
       error("the Audio directory is not set up for this user")},
      {"plugin:image|new",
       {{"width", 2}, {"height", 1}, {"rgba", {1, 2, 3}}},
       error("2 x 1 RGBA pixels take 8 bytes, not 3")},
      {"plugin:image|new",
       {{"width", 1}, {"height", 1}, {"rgba", {1, 2, 3, 256}}},
       error("invalid args `rgba` for command `plugin:image|new`: not an array of bytes")},
      {"plugin:image|new",
       {{"width", 0}, {"height", 1}, {"rgba", json::array()}},
       error("an image is 1 to 4096 pixels a side, not 0 x 1")},
      {"plugin:image|from_bytes",
       {{"bytes", {1, 2, 3, 4}}},
       error("the image cannot be decoded: Unrecognized image file format")},
      {"plugin:image|from_bytes", {{"bytes", json::array()}}, error("the image is empty")},
      {"plugin:image|rgba", {{"rid", 77}}, error("resource id 77 is invalid")},
      {"plugin:resources|close", {{"rid", 77}}, error("resource id 77 is invalid")},
      {"plugin:menu|new",
       {{"kind", "Predefined"}, {"options", {{"item", 3}}}},
       error("invalid args `options` for command `plugin:menu|new`: `item` names no predefined "
             "menu item")},
      {"plugin:menu|new",
       {{"kind", "Window"}},
       error("invalid args `kind` for command `plugin:menu|new`: unknown menu kind `Window`")},
      {"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"id", "top"}}}}, ok({1, "top"})},
      {"plugin:menu|new",
       {{"kind", "Submenu"}, {"options", {{"id", "sub"}, {"items", {1}}}}},
       error("a menu cannot be an item of another menu; use a submenu")},
      {"plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"id", "sub"}}}}, ok({2, "sub"})},
      {"plugin:menu|append",
       {{"rid", 2}, {"items", {2}}},
       error("a submenu cannot contain itself")},
      {"plugin:menu|append",
       {{"rid", 1}, {"kind", "Submenu"}, {"items", {2}}},
       error("resource id 1 is a Menu, not a Submenu")},
      {"plugin:menu|set_checked",
       {{"rid", 2}, {"checked", true}},
       error("a Submenu has no check mark")},
      {"plugin:menu|text", {{"rid", 9}}, error("resource id 9 is not a menu or menu item")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(h.send(kMain, row.key, row.args), row.expected) << row.key << " " << row.args;
  }
}

// Data, config and cache come from the XDG variables set at startup. App* folders add the
// application identifier, AppLog adds /logs to AppData, Font is data/fonts, and Executable is
// home/.local/bin. Desktop, which the folder file leaves out, resolves to home/Desktop.
TEST(CoreCommands, BaseDirectoriesFollowTheUsersFolders) {
  Harness h;
  const std::string home = kHome.string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Home", home},
      {"Temp", home + "/tmp"},
      {"Runtime", home + "/run"},
      {"Data", home + "/data"},
      {"LocalData", home + "/data"},
      {"Config", home + "/config"},
      {"Cache", home + "/cache"},
      {"AppData", home + "/data/com.velquor.zorvane-ui"},
      {"AppLocalData", home + "/data/com.velquor.zorvane-ui"},
      {"AppConfig", home + "/config/com.velquor.zorvane-ui"},
      {"AppCache", home + "/cache/com.velquor.zorvane-ui"},
      {"AppLog", home + "/data/com.velquor.zorvane-ui/logs"},
      {"Document", home + "/Papers"},
      {"Desktop", home + "/Desktop"},
      {"Font", home + "/data/fonts"},
      {"Executable", home + "/.local/bin"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(h.send(kMain, "plugin:path|resolve_directory", {{"directory", name}}), ok(expected))
        << name;
  }
  // Resources lie beside the program: here, this test's own executable.
  const json resource = h.send(kMain, "plugin:path|resolve_directory", {{"directory", "Resource"}});
  ASSERT_TRUE(resource["ok"]) << resource;
  EXPECT_TRUE(
      fs::is_regular_file(fs::path(resource["value"].get<std::string>()) / "core_commands_test"))
      << resource;
}

TEST(CoreCommands, ImagesFromPathStayInsideTheAppDataDirectory) {
  const fs::path data = kHome / "data/com.velquor.zorvane-ui";
  write_file(data / "icons/tiny.png", kPng);
  write_file(kHome / "outside.png", kPng);
  fs::create_directories(data / "links");
  // Removed first because create_symlink throws when the name already exists, as on a repeated run
  // within one process.
  fs::remove(data / "links/out.png");
  fs::remove(data / "links/dir");
  fs::create_symlink(kHome / "outside.png", data / "links/out.png");
  fs::create_directory_symlink(kHome, data / "links/dir");
  Harness h;
  // Every path refusal starts with this text, followed by the path and the reason in brackets.
  const std::string inside = "the path must lie inside the application's data directory: ";
  // Three spellings of one file are accepted (ids 1 to 3). A sibling folder that shares the data
  // folder's name as a prefix ("-other") is still outside, so the check works on whole folder
  // names. Links are refused whether they are the file or a folder on the way, and an empty path
  // names no file.
  const std::vector<Row> rows = {
      {"plugin:image|from_path", {{"path", "icons/tiny.png"}}, ok(1)},
      {"plugin:image|from_path", {{"path", (data / "icons/tiny.png").string()}}, ok(2)},
      {"plugin:image|from_path", {{"path", "./icons//tiny.png"}}, ok(3)},
      {"plugin:image|from_path",
       {{"path", "../outside.png"}},
       error(inside + "../outside.png (a \"..\" part)")},
      {"plugin:image|from_path",
       {{"path", "icons/../../outside.png"}},
       error(inside + "icons/../../outside.png (a \"..\" part)")},
      {"plugin:image|from_path",
       {{"path", (kHome / "outside.png").string()}},
       error(inside + (kHome / "outside.png").string() + " (an absolute path elsewhere)")},
      {"plugin:image|from_path",
       {{"path", data.string() + "-other/x.png"}},
       error(inside + data.string() + "-other/x.png (an absolute path elsewhere)")},
      {"plugin:image|from_path",
       {{"path", "links/out.png"}},
       error(inside + "links/out.png (a symbolic link)")},
      {"plugin:image|from_path",
       {{"path", "links/dir/outside.png"}},
       error(inside + "links/dir/outside.png (a symbolic link or not a folder on the way)")},
      {"plugin:image|from_path", {{"path", ""}}, error(inside + " (no file named)")},
      {"plugin:image|from_path",
       {{"path", "icons/none.png"}},
       error("cannot open icons/none.png: no such file")},
      {"plugin:image|from_path",
       {{"path", "icons"}},
       error("cannot open icons: not a regular file")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(h.send(kMain, row.key, row.args), row.expected) << row.args;
  }
}

TEST(CoreCommands, EventsReachTheWebViewsTheirTargetNames) {
  Harness h;
  // Listeners in the main web view, a child web view of the same window and another window.
  h.app->listeners("main").listen("ping", 11);
  h.app->listeners("submission-form").listen("ping", 12);
  h.app->listeners("other").listen("ping", 13);
  h.app->listeners("other").listen("pong", 14);
  struct Case {
    json target;  // null: plugin:event|emit
    std::vector<std::string> reached;
  };
  // A null target means plain emit, which reaches every web view listening for ping; "other" also
  // listens for pong, which no emit below uses. Window and AnyLabel "main" reach main and its
  // child web view, a bare string is taken as a label, and App or an unknown label reach nobody.
  const std::vector<Case> cases = {
      {nullptr, {"main", "other", "submission-form"}},
      {{{"kind", "Any"}}, {"main", "other", "submission-form"}},
      {{{"kind", "Window"}, {"label", "main"}}, {"main", "submission-form"}},
      {{{"kind", "Webview"}, {"label", "submission-form"}}, {"submission-form"}},
      {{{"kind", "WebviewWindow"}, {"label", "other"}}, {"other"}},
      {{{"kind", "AnyLabel"}, {"label", "main"}}, {"main", "submission-form"}},
      {"other", {"other"}},
      {{{"kind", "App"}}, {}},
      {{{"kind", "Webview"}, {"label", "nobody"}}, {}},
  };
  for (const auto& c : cases) {
    h.backend->scripts.clear();
    json args{{"event", "ping"}, {"payload", {{"text", "hi"}}}};
    const bool targeted = !c.target.is_null();
    if (targeted) args["target"] = c.target;
    EXPECT_EQ(h.send(kMain, targeted ? "plugin:event|emit_to" : "plugin:event|emit", args),
              ok(nullptr));
    // Deliveries are posted, so scripts fill only once the queue is run.
    h.backend->run_queue();
    std::vector<std::string> reached;
    for (const auto& [label, script] : h.backend->scripts) {
      reached.push_back(label);
      // The page gets one batch per web view as a string literal of its JSON text.
      const auto open = script.find("__zoruiDeliver(\"");
      ASSERT_NE(open, std::string::npos) << script;
      // Offset 15 lands on the opening quote, and the text ends before the last ')', so both
      // quotes are kept and the piece parses as a JSON string holding the batch.
      const auto literal = script.substr(open + 15, script.rfind(')') - open - 15);
      const std::string batch = json::parse(literal).get<std::string>();
      EXPECT_THAT(batch, ::testing::HasSubstr(R"("event":"ping")"));
      EXPECT_THAT(batch, ::testing::HasSubstr(R"("payload":{"text":"hi"})"));
    }
    EXPECT_EQ(reached, c.reached) << c.target;
  }
}

TEST(PathText, OperationsOnPathTexts) {
  using namespace shell::plugins::path_text;
  struct Case {
    std::string path, normalized, dir, base, ext;
  };
  // Each case lists the path, then normalize, dirname, basename and extname. dirname does not
  // normalise ("/../x" gives "/.."), while normalize drops ".." at the root and keeps leading ".."
  // in relative paths. A trailing slash is kept by normalize but ignored by basename and extname.
  // A dot file has no extension, and "file." has ".".
  const std::vector<Case> cases = {
      {"", ".", ".", "", ""},
      {"/", "/", "/", "", ""},
      {".", ".", ".", ".", ""},
      {"./", "./", ".", ".", ""},
      {"a", "a", ".", "a", ""},
      {"/a", "/a", "/", "a", ""},
      {"a/b/", "a/b/", "a", "b", ""},
      {"/../x", "/x", "/..", "x", ""},
      {"../../x/..", "../..", "../../x", "..", ""},
      {"a/./b/../../..", "..", "a/./b/../..", "..", ""},
      {"//a//b.c", "/a/b.c", "//a", "b.c", ".c"},
      {"x/.bashrc", "x/.bashrc", "x", ".bashrc", ""},
      {"x/file.", "x/file.", "x", "file.", "."},
      {"x/a.b.c/", "x/a.b.c/", "x", "a.b.c", ".c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.path), c.normalized) << c.path;
    EXPECT_EQ(dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(basename(c.path), c.base) << c.path;
    EXPECT_EQ(extname(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(basename("/a/b.txt", ".txt"), "b");
  // The extension is stripped only when something remains, so ".txt" stays whole.
  EXPECT_EQ(basename("/a/.txt", ".txt"), ".txt");
  EXPECT_EQ(join({}), ".");
  EXPECT_EQ(join({"", ""}), ".");
  // "b/" followed by "../c" cancels b: /a/b/../c gives "/a/c".
  EXPECT_EQ(join({"/a", "b/", "../c"}), "/a/c");
  EXPECT_EQ(resolve({"x", "y/"}, "/home/u"), "/home/u/x/y");
  EXPECT_EQ(resolve({}, "/home/u"), "/home/u");
  // "/a" replaces the base, and the three ".." stop at the root instead of going above it.
  EXPECT_EQ(resolve({"/a", "../../.."}, "/home/u"), "/");
  EXPECT_TRUE(is_absolute("/x"));
  EXPECT_FALSE(is_absolute("x/"));
  // An empty path is not absolute, matching normalize giving "." for it.
  EXPECT_FALSE(is_absolute(""));
}

}  // namespace
