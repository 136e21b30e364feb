// Tests of the desktop backend on a real X server (run inside scripts/env/with-x).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "desktop_x11_test: no DISPLAY; run it inside scripts/env/with-x\n");
    return 2;
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
