// Starts a program and tells when given pixels of the X screen show given colours: the moment a
// person would see the first frame, measured the same way for any program.
//
//   shell_screen_watch X,Y,RRGGBB [X,Y,RRGGBB ...] -- program [args...]
//
// Prints `pid=<child>` at once and `visible_ms=<ms from exec to pixels>` when every pixel has its
// colour (each channel within 3 of it), then waits for the child and exits with its status.
// Standard output carries only these lines; the child's output goes to standard error.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Probe {
  int x, y;
  unsigned r, g, b;
};

bool parse_probe(const char* text, Probe& probe) {
  unsigned rgb = 0;
  if (std::sscanf(text, "%d,%d,%x", &probe.x, &probe.y, &rgb) != 3) return false;
  probe.r = (rgb >> 16) & 0xff;
  probe.g = (rgb >> 8) & 0xff;
  probe.b = rgb & 0xff;
  return true;
}

bool close_to(unsigned a, unsigned b) {
  return (a > b ? a - b : b - a) <= 3;
}

bool shows(Display* display, Window root, const Probe& probe) {
  XImage* image = XGetImage(display, root, probe.x, probe.y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // Xvfb's 24-bit visual: 8 bits a channel, red highest.
  return close_to((pixel >> 16) & 0xff, probe.r) && close_to((pixel >> 8) & 0xff, probe.g) &&
         close_to(pixel & 0xff, probe.b);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Probe> probes;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    Probe probe{};
    if (!parse_probe(argv[i], probe)) {
      std::fprintf(stderr, "bad probe %s (want X,Y,RRGGBB)\n", argv[i]);
      return 2;
    }
    probes.push_back(probe);
  }
  if (probes.empty() || i + 1 >= argc) {
    std::fprintf(stderr, "usage: shell_screen_watch X,Y,RRGGBB... -- program [args...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);

  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execvp(argv[i + 1], argv + i + 1);
    std::fprintf(stderr, "exec %s: %s\n", argv[i + 1], std::strerror(errno));
    _exit(127);
  }
  std::printf("pid=%d\n", child);
  std::fflush(stdout);

  int status = 0;
  bool seen = false;
  for (;;) {
    const pid_t done = waitpid(child, &status, seen ? 0 : WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return 2;
    if (seen) continue;
    bool all = true;
    for (const auto& probe : probes) all = all && shows(display, root, probe);
    if (all) {
      const std::chrono::duration<double, std::milli> elapsed =
          std::chrono::steady_clock::now() - started;
      std::printf("visible_ms=%.1f\n", elapsed.count());
      std::fflush(stdout);
      seen = true;
      XCloseDisplay(display);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
