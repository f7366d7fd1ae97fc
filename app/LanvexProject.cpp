// lanvex: the window program. Starts the application, creates the window (which creates its
// server) and runs the message loop until the window has closed.
#include <QApplication>
#include <memory>

#include "app/LanvexUnit.h"
#include "platform/Thread.h"

int main(int argc, char** argv) {
  lanvex::TThread::RecordMainThread();
  QApplication LApplication(argc, argv);
  // A main window always gets its own task bar entry on the Linux desktops, so there is no
  // task bar option to set here.
  auto LForm = std::make_unique<lanvex::TForm1>();
  lanvex::Form1 = LForm.get();
  lanvex::Form1->show();
  const int LResult = LApplication.exec();
  lanvex::Form1 = nullptr;
  return LResult;
}
