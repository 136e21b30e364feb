// Tests of the desktop backend in a Wayland session (run inside scripts/env/with-wayland). Qt picks its
// platform as in a real session; the clipboard does not depend on it.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("KORVANE_TEST_SESSION")) {
    std::fprintf(stderr, "desktop_wayland_test: run it inside scripts/env/with-wayland\n");
    return 2;
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
