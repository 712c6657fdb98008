// A game's window drawn by a program that knows nothing of startup
// notification: plain Xlib, its process id on the window (_NET_WM_PID), never
// a word to the desktop that its start is over. It maps its window on
// SIGUSR1, so that a test hears what comes before the map, and runs until it
// is ended.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

int main() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 200, 0, 0, 0xffffff);
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(display, window, "plain window");
  XFlush(display);
  int signal = 0;
  sigwait(&usr1, &signal);
  XMapWindow(display, window);
  XFlush(display);
  for (XEvent event;;) XNextEvent(display, &event);
}
