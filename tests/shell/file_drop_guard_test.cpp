// Drags from another application onto a guarded web view, on a display of the test's own
// (Xvfb): a second X client of this test plays the other application and speaks the X drag and
// drop protocol to the window. Files it offers are refused at the first motion and at the drop,
// before the web view asks for the data; a drag that offers no files reaches the web view, which
// asks the source for its data.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/file_drop_guard.hpp"

// Last: Xlib's macros (None, Bool, Status) would break GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace {

// Xvfb on a free display number, for the whole test program.
class VirtualDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"),
                    const_cast<char*>("-displayfd"),
                    const_cast<char*>("3"),
                    const_cast<char*>("-screen"),
                    const_cast<char*>("0"),
                    const_cast<char*>("1024x768x24"),
                    const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"),
                    nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

// What the other application hears back.
struct Heard {
  std::optional<bool> status_accepts;    // XdndStatus: the target would take the drop
  std::optional<bool> finished_accepts;  // XdndFinished: the target took the drop
  std::vector<std::string> data_asked;   // types the target asked the source for
};

// The other application: an X client of its own, with a source window that owns the drag
// selection and offers `types`.
class OtherApplication {
 public:
  explicit OtherApplication(const std::vector<std::string>& types)
      : display_(XOpenDisplay(nullptr)) {
    source_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    for (const auto& type : types) types_.push_back(atom(type.c_str()));
    XChangeProperty(display_, source_, atom("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(types_.data()),
                    static_cast<int>(types_.size()));
    XSetSelectionOwner(display_, atom("XdndSelection"), source_, CurrentTime);
    XSync(display_, False);
  }
  ~OtherApplication() {
    XDestroyWindow(display_, source_);
    XCloseDisplay(display_);
  }

  void enter(Window target) {
    send(target, "XdndEnter",
         {static_cast<long>(source_), (5L << 24) | (types_.size() > 3 ? 1 : 0),
          types_.size() > 0 ? static_cast<long>(types_[0]) : 0,
          types_.size() > 1 ? static_cast<long>(types_[1]) : 0,
          types_.size() > 2 ? static_cast<long>(types_[2]) : 0});
  }
  void position(Window target, int x, int y) {
    send(target, "XdndPosition",
         {static_cast<long>(source_), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
          static_cast<long>(atom("XdndActionCopy"))});
  }
  void drop(Window target) {
    send(target, "XdndDrop", {static_cast<long>(source_), 0, CurrentTime, 0, 0});
  }

  // Runs the target's main loop and listens until `done` holds or time runs out.
  template <class Done>
  Heard listen(Heard heard, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(heard) && std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus")) {
          heard.status_accepts = (event.xclient.data.l[1] & 1) != 0;
        } else if (event.type == ClientMessage &&
                   event.xclient.message_type == atom("XdndFinished")) {
          heard.finished_accepts = (event.xclient.data.l[1] & 1) != 0;
        } else if (event.type == SelectionRequest) {
          char* name = XGetAtomName(display_, event.xselectionrequest.target);
          heard.data_asked.emplace_back(name ? name : "");
          if (name) XFree(name);
          refuse(event.xselectionrequest);
        }
      }
      g_usleep(2000);
    }
    return heard;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void send(Window target, const char* type, std::vector<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display_;
    event.xclient.window = target;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    for (std::size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display_, target, False, NoEventMask, &event);
    XFlush(display_);
  }

  // The data is not handed over: the question alone shows that the drag got through.
  void refuse(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = request.display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = None;
    reply.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  Display* display_;
  Window source_;
  std::vector<Atom> types_;
};

// A window holding one guarded web view, as the main window is when its drag and drop is off.
class GuardedWebView {
 public:
  GuardedWebView() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    shell::gtk::refuse_external_file_drops(view_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_html(view_, "<p>drop here</p>", "about:blank");
    gtk_widget_show_all(window_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!gtk_widget_get_mapped(window_) || webkit_web_view_is_loading(view_)) &&
           std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  ~GuardedWebView() { gtk_widget_destroy(window_); }

  Window xid() const { return gdk_x11_window_get_xid(gtk_widget_get_window(window_)); }
  // The middle of the web view on the screen.
  std::pair<int, int> middle() const {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window_), &x, &y);
    return {x + 200, y + 150};
  }

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
};

TEST(FileDropGuard, DragsFromAnotherApplication) {
  struct Case {
    const char* what;
    std::vector<std::string> types;
    bool refused;
  };
  const Case cases[] = {
      {"files", {"text/uri-list"}, true},
      {"files among other types", {"text/plain", "text/uri-list", "UTF8_STRING"}, true},
      {"files as the fourth of four types",
       {"text/plain", "UTF8_STRING", "text/html", "text/uri-list"},
       true},
      {"text", {"text/plain", "UTF8_STRING"}, false},
      {"a type that only starts alike", {"text/uri-list-x", "text/plain"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedWebView view;
    OtherApplication other(c.types);
    const auto [x, y] = view.middle();
    other.enter(view.xid());
    other.position(view.xid(), x, y);
    if (c.refused) {
      Heard heard = other.listen({}, [](const Heard& h) { return h.status_accepts.has_value(); });
      EXPECT_EQ(heard.status_accepts, std::optional<bool>(false));
      other.drop(view.xid());
      heard = other.listen(heard, [](const Heard& h) { return h.finished_accepts.has_value(); });
      EXPECT_EQ(heard.finished_accepts, std::optional<bool>(false));
      EXPECT_EQ(heard.data_asked, std::vector<std::string>{}) << "the web view saw the files";
    } else {
      const Heard heard = other.listen({}, [](const Heard& h) { return !h.data_asked.empty(); });
      EXPECT_FALSE(heard.data_asked.empty()) << "the drag never reached the web view";
    }
  }
}

}  // namespace
