// The Lanvex window: a port box, a message box, start/stop and exit buttons and a hidden log
// list, over the HTTP server it switches on and off and whose request handler it supplies.
//
// Threads: the widgets, the button and close handlers and every change of the server's Active
// belong to the window's thread, which blocks while the server stops. IdHTTPServer1CommandGet
// runs on the server's worker threads, several at once; it never waits for the window's thread:
// it reads the message from a mutex-guarded copy and hands the log line over in a queued call.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>

#include "app/LanvexHandler.h"
#include "app/LanvexLimits.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace Ui {
class TForm1;
}

namespace lanvex {

inline constexpr char16_t RSNotAnInteger[] = u"'%s' is not a valid integer value";
inline constexpr char16_t RSInvalidPortNumber[] = u"'%s' is not a valid port number (0-65535)";
inline constexpr char16_t Id_LanvexLogLine[] = u"OnCommandGet";

// The port a port text names: a decimal integer with an optional sign, blanks around it
// ignored. Raises EConvertError with RSNotAnInteger for anything else and with
// RSInvalidPortNumber for an integer outside 0..65535 (never wrapped into range).
std::uint16_t PortFromText(const String& AText);

// What happens to a window once its close handler returned; caNone keeps it open.
enum TCloseAction { caNone, caHide, caFree, caMinimize };

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* AParent = nullptr);
  // Stops the server (waiting for its workers) before any widget goes.
  ~TForm1() override;

  // The controls, in the order of the stored layout; the widgets are owned by the window, the
  // server by FServer.
  TIdHTTPServer* IdHTTPServer1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLabel* Label1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QLabel* Label2 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;

  // Window's thread. Failures pass on to the caller; the signal connections guard them.
  void Button2Click(QObject* Sender);
  void Button1Click(QObject* Sender);
  void FormClose(QObject* Sender, TCloseAction& Action);
  // Worker threads.
  void IdHTTPServer1CommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                               TIdHTTPResponseInfo* AResponseInfo);

 protected:
  void closeEvent(QCloseEvent* AEvent) override;
  // Shows the message of a failure that escaped a handler: a modal error box, with
  // AInformative (when not empty) as its additional text. Tests override it.
  virtual void ShowError(const QString& AMessage, const QString& AInformative);

 private:
  // Runs a handler; a failure that escapes it is shown and answered with false.
  template <class THandler>
  bool Guarded(THandler&& AHandler);
  // What the error box adds to a failure's message: for a port in use, who holds it.
  QString InformativeText(const Exception& AFailure) const;
  // Worker thread: hands AppendLogLine to the window's thread without waiting for it.
  void PostLogLine();
  // Window's thread.
  void AppendLogLine();

  std::unique_ptr<Ui::TForm1> FUi;
  TLanvexMessage FMessage;
  TComponentPtr<TLanvexHTTPServer> FServer;
  // Set when the window has closed: log lines still queued then are dropped.
  bool FClosed = false;
  // The port the last start tried to bind.
  std::uint16_t FStartPort = 0;
};

// The program's window, created by the program start.
extern TForm1* Form1;

}  // namespace lanvex
