// Grabs what the X server shows of one window, as a player would see it:
// unlike a WebDriver screenshot, which may draw the page afresh, XGetImage
// copies the pixels on the screen. Arguments:
//   WINDOW X Y WIDTH HEIGHT COUNT INTERVAL_MS PREFIX
// grabs COUNT frames of the rectangle (window coordinates), one every
// INTERVAL_MS, writes each as PREFIX-NNN.ppm at once and prints
// "NNN <Unix time in ms>" per frame, the time taken right after the grab.
// WINDOW "root" is the whole screen, with the windows over one another
// (a pop-up over the launcher's window).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

long long unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool write_ppm(const std::string& name, XImage* image) {
  std::FILE* out = std::fopen(name.c_str(), "wb");
  if (!out) return false;
  std::fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  std::vector<unsigned char> row(static_cast<std::size_t>(image->width) * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      row[x * 3] = static_cast<unsigned char>(pixel >> 16);
      row[x * 3 + 1] = static_cast<unsigned char>(pixel >> 8);
      row[x * 3 + 2] = static_cast<unsigned char>(pixel);
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fputs("usage: vlt-frame-grab WINDOW X Y WIDTH HEIGHT COUNT INTERVAL_MS PREFIX\n", stderr);
    return 2;
  }
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  const unsigned width = std::strtoul(argv[4], nullptr, 10),
                 height = std::strtoul(argv[5], nullptr, 10);
  const int count = std::atoi(argv[6]);
  const std::chrono::milliseconds interval(std::atoi(argv[7]));
  const std::string prefix = argv[8];

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("cannot open the display\n", stderr);
    return 1;
  }
  const Window window = std::string_view(argv[1]) == "root" ? DefaultRootWindow(display)
                                                            : std::strtoul(argv[1], nullptr, 0);
  // Each frame on its own tick from the start, so a slow write does not
  // stretch the series.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + i * interval);
    XImage* image = XGetImage(display, window, x, y, width, height, AllPlanes, ZPixmap);
    const long long at = unix_ms();
    if (!image) {
      std::fprintf(stderr, "frame %d: the window cannot be read\n", i);
      return 1;
    }
    char name[16];
    std::snprintf(name, sizeof name, "-%03d.ppm", i);
    const bool written = write_ppm(prefix + name, image);
    XDestroyImage(image);
    if (!written) {
      std::fprintf(stderr, "cannot write %s%s\n", prefix.c_str(), name);
      return 1;
    }
    std::printf("%03d %lld\n", i, at);
    std::fflush(stdout);
  }
  XCloseDisplay(display);
  return 0;
}
