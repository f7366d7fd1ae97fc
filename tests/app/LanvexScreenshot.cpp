// lanvex_screenshot FILE: draws the Lanvex window as it first appears and saves it as an
// image (PNG by the file's extension). scripts/screenshot.sh runs it under Xvfb.
#include "app/LanvexUnit.h"

#include <QApplication>
#include <QPixmap>
#include <QtTest>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication LApplication(argc, argv);
  if (argc != 2) {
    std::fputs("usage: lanvex_screenshot FILE.png\n", stderr);
    return 2;
  }
  lanvex::TForm1 LForm;
  LForm.show();
  if (!QTest::qWaitForWindowExposed(&LForm)) {
    std::fputs("lanvex_screenshot: the window was never shown\n", stderr);
    return 1;
  }
  if (!LForm.grab().save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "lanvex_screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
