#include "app/LanvexUnit.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <map>
#include <thread>

#include "tests/tcp/LoopbackClient.h"

using lanvex::testing::TLoopbackClient;
using lanvex::testing::WaitUntil;

namespace lanvex {
namespace {

constexpr int kWaitMs = 10000;

// The window with its error box replaced by a record of the messages it would show.
class TTestForm : public TForm1 {
 public:
  QStringList Errors;

 protected:
  void ShowError(const QString& AMessage) override { Errors << AMessage; }
};

// A socket listening on 127.0.0.1 at a port the system chose; closed when it goes.
class TLocalListener {
 public:
  TLocalListener() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLength = sizeof(LAddr);
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) != 0 ||
        ::listen(FFd, 1) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&LAddr), &LLength) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    FPort = ntohs(LAddr.sin_port);
  }
  ~TLocalListener() { ::close(FFd); }
  TLocalListener(const TLocalListener&) = delete;
  TLocalListener& operator=(const TLocalListener&) = delete;
  std::uint16_t Port() const { return FPort; }

 private:
  int FFd = -1;
  std::uint16_t FPort = 0;
};

std::uint16_t UnusedPort() {
  return TLocalListener().Port();
}

bool Reachable(std::uint16_t APort) {
  try {
    TLoopbackClient LClient(APort);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

struct THTTPAnswer {
  std::string StatusLine;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  bool Closed = false;  // the server closed the connection after the answer
};

// Sends ARequest on a new connection and reads everything up to the server's close.
THTTPAnswer Exchange(std::uint16_t APort, const std::string& ARequest) {
  TLoopbackClient LClient(APort);
  LClient.Send(ARequest);
  std::string LData;
  THTTPAnswer LAnswer;
  LAnswer.Closed = LClient.WaitEnd(kWaitMs, LData) == TLoopbackClient::eClosed;
  const std::size_t LHeaderEnd = LData.find("\r\n\r\n");
  const std::string LHead = LData.substr(0, LHeaderEnd);
  LAnswer.Body = LHeaderEnd == std::string::npos ? std::string() : LData.substr(LHeaderEnd + 4);
  std::size_t LLineStart = 0;
  while (LLineStart <= LHead.size()) {
    std::size_t LLineEnd = LHead.find("\r\n", LLineStart);
    if (LLineEnd == std::string::npos) LLineEnd = LHead.size();
    const std::string LLine = LHead.substr(LLineStart, LLineEnd - LLineStart);
    if (LLineStart == 0) {
      LAnswer.StatusLine = LLine;
    } else if (const std::size_t LColon = LLine.find(": "); LColon != std::string::npos) {
      LAnswer.Headers[QString::fromStdString(LLine.substr(0, LColon)).toLower().toStdString()] =
          LLine.substr(LColon + 2);
    }
    LLineStart = LLineEnd + 2;
  }
  return LAnswer;
}

THTTPAnswer Get(std::uint16_t APort) {
  return Exchange(APort, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

int LogLines(const TForm1& AForm) {
  return static_cast<int>(
      AForm.Memo1->toPlainText().split(u'\n').count(QString::fromStdU16String(LanvexLogLine)));
}

}  // namespace

class TLanvexUnitTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    FForm = std::make_unique<TTestForm>();
    FForm->show();
  }
  void cleanup() { FForm.reset(); }

  void LayoutHoldsEveryControlAndTheHiddenLog() {
    QCOMPARE(FForm->windowTitle(), QStringLiteral("Lanvex"));
    QCOMPARE(FForm->size(), QSize(200, 169));
    struct TControl {
      QWidget* Widget;
      const char* Name;
      QRect Geometry;
    } LControls[] = {
        {FForm->Edit1, "Edit1", {8, 67, 75, 21}},      {FForm->Button1, "Button1", {8, 94, 75, 25}},
        {FForm->Button2, "Button2", {8, 125, 75, 25}}, {FForm->Edit2, "Edit2", {8, 21, 121, 21}},
        {FForm->Memo1, "Memo1", {8, 156, 185, 89}},
    };
    for (const TControl& LControl : LControls) {
      QCOMPARE(LControl.Widget->objectName(), QString::fromLatin1(LControl.Name));
      QCOMPARE(LControl.Widget->geometry(), LControl.Geometry);
    }
    // Labels keep their place and grow to show the whole caption in the face the font falls
    // back to.
    const TControl LLabels[] = {{FForm->Label1, "Label1", {8, 48, 29, 13}},
                                {FForm->Label2, "Label2", {6, 2, 88, 13}}};
    for (const TControl& LLabel : LLabels) {
      QCOMPARE(LLabel.Widget->objectName(), QString::fromLatin1(LLabel.Name));
      QCOMPARE(LLabel.Widget->pos(), LLabel.Geometry.topLeft());
      QCOMPARE(LLabel.Widget->height(), LLabel.Geometry.height());
      QVERIFY(LLabel.Widget->width() >= LLabel.Geometry.width());
      const QLabel* LAsLabel = static_cast<const QLabel*>(LLabel.Widget);
      QVERIFY(LLabel.Widget->width() >=
              QFontMetrics(LAsLabel->font()).horizontalAdvance(LAsLabel->text()));
    }
    QCOMPARE(FForm->Label1->text(), QStringLiteral("Порт:"));
    QCOMPARE(FForm->Label2->text(), QStringLiteral("Текст сообщения"));
    QCOMPARE(FForm->Edit1->text(), QStringLiteral("80"));
    QCOMPARE(FForm->Edit2->text(), QStringLiteral("Success!"));
    QCOMPARE(FForm->Button1->text(), QStringLiteral("Старт"));
    QCOMPARE(FForm->Button2->text(), QStringLiteral("Выход"));
    QCOMPARE(FForm->Memo1->toPlainText(), QStringLiteral("Memo1"));
    QVERIFY(!FForm->Memo1->isVisible());

    QWidget* LExpected[] = {FForm->Edit1, FForm->Button1, FForm->Button2, FForm->Edit2,
                            FForm->Memo1};
    for (std::size_t i = 0; i + 1 < std::size(LExpected); ++i) {
      QCOMPARE(LExpected[i]->nextInFocusChain(), LExpected[i + 1]);
    }

    QCOMPARE(FForm->font().family(), QStringLiteral("Tahoma"));
    QCOMPARE(FForm->font().pointSize(), 8);
    // Whatever face the match falls back to must draw the Cyrillic captions.
    const QFontMetrics LMetrics(FForm->Label2->font());
    for (const QChar LChar : QStringLiteral("ПортТекстсообщенияСтартСтопВыход")) {
      QVERIFY2(LMetrics.inFont(LChar), qPrintable(QString(LChar)));
    }
    QVERIFY(!FForm->IdHTTPServer1->Active());
    QCOMPARE(FForm->IdHTTPServer1->Bindings()->Count(), 0);
  }

  void StartAnswersWithTheMessageAndLogsOneLine() {
    FForm->Edit1->setText(QStringLiteral(" 0 "));
    FForm->Button1->click();
    QVERIFY2(FForm->Errors.isEmpty(), qPrintable(FForm->Errors.join(u'\n')));
    QVERIFY(FForm->IdHTTPServer1->Active());
    QCOMPARE(FForm->Button1->text(), QStringLiteral("Стоп"));

    const THTTPAnswer LAnswer = Get(IPv4Port());
    QCOMPARE(LAnswer.StatusLine, std::string("HTTP/1.1 200 OK"));
    QCOMPARE(LAnswer.Body, std::string("Success!"));
    QCOMPARE(LAnswer.Headers.at("content-length"), std::string("8"));
    QCOMPARE(LAnswer.Headers.at("content-type"), std::string("text/html; charset=ISO-8859-1"));
    QCOMPARE(LAnswer.Headers.at("connection"), std::string("close"));
    QVERIFY(LAnswer.Closed);
    // The handler queues the line before the answer is written, so it is posted by now.
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(*FForm), 1, kWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(LogLines(*FForm), 1);
    QVERIFY(FForm->Memo1->toPlainText().startsWith(QStringLiteral("Memo1\n")));
  }

  void BadPortTextIsRefused_data() {
    QTest::addColumn<QString>("PortText");
    QTest::addColumn<QString>("Message");
    const QString LNotInteger = QStringLiteral("'%1' is not a valid integer value");
    const QString LNotPort = QStringLiteral("'%1' is not a valid port number (0-65535)");
    for (const char* LText : {"abc", "", " ", "8 0", "0x50", "$50", "80.0", "+", "1e3"}) {
      QTest::newRow(LText) << QString::fromLatin1(LText) << LNotInteger.arg(LText);
    }
    for (const char* LText : {"65616", "65536", "-1", "99999999999999999999"}) {
      QTest::newRow(LText) << QString::fromLatin1(LText) << LNotPort.arg(LText);
    }
  }
  void BadPortTextIsRefused() {
    QFETCH(QString, PortText);
    QFETCH(QString, Message);
    FForm->Edit1->setText(PortText);
    FForm->Button1->click();
    QCOMPARE(FForm->Errors, QStringList{Message});
    QVERIFY(!FForm->IdHTTPServer1->Active());
    QCOMPARE(FForm->Button1->text(), QStringLiteral("Старт"));
  }

  void RestartListensOnlyOnTheNewPort() {
    FForm->Edit1->setText(QStringLiteral("0"));
    FForm->Button1->click();
    const std::uint16_t LFirst = IPv4Port();
    QVERIFY(Reachable(LFirst));
    FForm->Button1->click();
    QVERIFY(!FForm->IdHTTPServer1->Active());
    QCOMPARE(FForm->Button1->text(), QStringLiteral("Старт"));
    QVERIFY(!Reachable(LFirst));

    const std::uint16_t LSecond = UnusedPort();
    FForm->Edit1->setText(QString::number(LSecond));
    FForm->Button1->click();
    QVERIFY2(FForm->Errors.isEmpty(), qPrintable(FForm->Errors.join(u'\n')));
    QCOMPARE(IPv4Port(), LSecond);
    QCOMPARE(Get(LSecond).Body, std::string("Success!"));
    QVERIFY(!Reachable(LFirst));
  }

  void PortInUseGivesTheBindMessage() {
    TLocalListener LOther;
    FForm->Edit1->setText(QString::number(LOther.Port()));
    FForm->Button1->click();
    QCOMPARE(
        FForm->Errors,
        QStringList{QStringLiteral("Could not bind socket. Address and port are already in use.")});
    QVERIFY(!FForm->IdHTTPServer1->Active());
    QCOMPARE(FForm->Button1->text(), QStringLiteral("Старт"));
  }

  void MessageChangesReachTheNextAnswer() {
    StartOnAnyPort();
    QCOMPARE(Get(IPv4Port()).Body, std::string("Success!"));
    FForm->Edit2->setText(QStringLiteral("Port is open"));
    QCOMPARE(Get(IPv4Port()).Body, std::string("Port is open"));

    FForm->Edit2->clear();
    const THTTPAnswer LEmpty = Get(IPv4Port());
    QCOMPARE(LEmpty.StatusLine, std::string("HTTP/1.1 200 OK"));
    QCOMPARE(LEmpty.Headers.at("content-length"), std::string("0"));
    QVERIFY(LEmpty.Headers.count("content-type") == 0);
    QCOMPARE(LEmpty.Body, std::string());
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(*FForm), 3, kWaitMs);
  }

  void HeadIsLoggedAndDeleteIsNot() {
    StartOnAnyPort();
    const THTTPAnswer LHead = Exchange(IPv4Port(), "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    QCOMPARE(LHead.StatusLine, std::string("HTTP/1.1 200 OK"));
    QCOMPARE(LHead.Headers.at("content-length"), std::string("8"));
    QCOMPARE(LHead.Body, std::string());
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(*FForm), 1, kWaitMs);

    const THTTPAnswer LDelete = Exchange(IPv4Port(), "DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n");
    QCOMPARE(LDelete.StatusLine, std::string("HTTP/1.1 200 OK"));
    QCOMPARE(LDelete.Headers.at("content-length"), std::string("0"));
    QCOMPARE(LDelete.Body, std::string());
    QCoreApplication::processEvents();
    QCOMPARE(LogLines(*FForm), 1);
  }

  void StopLetsARunningHandlerFinishFirst() {
    std::atomic<bool> LEntered{false};
    std::atomic<bool> LRelease{false};
    std::atomic<bool> LFinished{false};
    TForm1* LForm = FForm.get();
    FForm->IdHTTPServer1->SetOnCommandGet([&, LForm](TIdContext* AContext,
                                                     TIdHTTPRequestInfo* ARequest,
                                                     TIdHTTPResponseInfo* AResponse) {
      LEntered = true;
      WaitUntil([&] { return LRelease.load(); }, 3 * kWaitMs);
      LForm->IdHTTPServer1CommandGet(AContext, ARequest, AResponse);
      LFinished = true;
    });
    StartOnAnyPort();
    const std::uint16_t LPort = IPv4Port();

    TLoopbackClient::TEnd LClientEnd = TLoopbackClient::eData;
    std::thread LClient([&] {
      try {
        TLoopbackClient LConnection(LPort);
        LConnection.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string LIgnored;
        LClientEnd = LConnection.WaitEnd(3 * kWaitMs, LIgnored);
      } catch (const std::runtime_error&) {
        LClientEnd = TLoopbackClient::eTimeout;
      }
    });
    // The handler is let go only once the stop is under way: the listener is gone by then.
    std::thread LReleaser([&] {
      WaitUntil([&] { return LEntered.load(); }, kWaitMs);
      WaitUntil([&] { return !Reachable(LPort); }, 3 * kWaitMs);
      LRelease = true;
    });
    const bool LEnteredInTime = QTest::qWaitFor([&] { return LEntered.load(); }, kWaitMs);
    if (LEnteredInTime) FForm->Button1->click();
    LRelease = true;  // ends the handler's wait should anything above have failed
    LReleaser.join();
    LClient.join();
    QVERIFY(LEnteredInTime);
    QVERIFY(LFinished);
    QVERIFY(!FForm->IdHTTPServer1->Active());
    QCOMPARE(FForm->Button1->text(), QStringLiteral("Старт"));
    QCOMPARE(LClientEnd, TLoopbackClient::eClosed);
  }

  void ClosingStopsTheServerFirstAndDropsLateLogLines() {
    StartOnAnyPort();
    const std::uint16_t LPort = IPv4Port();
    bool LActiveWhenLastWindowClosed = true;
    connect(qApp, &QGuiApplication::lastWindowClosed, FForm.get(),
            [&] { LActiveWhenLastWindowClosed = FForm->IdHTTPServer1->Active(); });
    std::string LBody;
    // Inside the message loop, as in the program: the answer's log line is still queued when
    // the window closes, and the loop must end once the window has closed.
    QTimer::singleShot(0, FForm.get(), [&] {
      LBody = Get(LPort).Body;
      FForm->Button2->click();
    });
    QTimer LDeadline;
    LDeadline.setSingleShot(true);
    connect(&LDeadline, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    LDeadline.start(kWaitMs);
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(LBody, std::string("Success!"));
    QVERIFY(FForm->isHidden());
    QVERIFY(!LActiveWhenLastWindowClosed);
    QVERIFY(!FForm->IdHTTPServer1->Active());
    QVERIFY(!Reachable(LPort));
    QCoreApplication::processEvents();
    QCOMPARE(LogLines(*FForm), 0);
    QVERIFY(FForm->Errors.isEmpty());
  }

  void BrowserShowsTheMessage() {
    const QString LChromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (LChromium.isEmpty()) {
      QSKIP("chromium is not installed (Debian package chromium): the browser check did not run");
    }
    FForm->Edit2->setText(QStringLiteral("Lanvex reached this port"));
    StartOnAnyPort();
    QTemporaryDir LProfile;
    QVERIFY(LProfile.isValid());
    QProcess LBrowser;
    LBrowser.setProcessChannelMode(QProcess::SeparateChannels);
    LBrowser.start(
        LChromium,
        {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
         QStringLiteral("--disable-gpu"), QStringLiteral("--disable-background-networking"),
         QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
         QStringLiteral("--no-first-run"), QStringLiteral("--user-data-dir=") + LProfile.path(),
         QStringLiteral("--dump-dom"), QStringLiteral("http://127.0.0.1:%1/").arg(IPv4Port())});
    const bool LFinished = LBrowser.waitForFinished(12 * kWaitMs);
    if (!LFinished) {
      LBrowser.kill();
      LBrowser.waitForFinished(kWaitMs);
    }
    QVERIFY2(LFinished, "chromium did not finish in time");
    const QString LDom = QString::fromUtf8(LBrowser.readAllStandardOutput());
    QVERIFY2(LDom.contains(QStringLiteral("Lanvex reached this port")),
             qPrintable(LDom + QString::fromUtf8(LBrowser.readAllStandardError())));
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*FForm) >= 1, kWaitMs);
  }

 private:
  std::uint16_t IPv4Port() const {
    for (int i = 0; i < FForm->IdHTTPServer1->Bindings()->Count(); ++i) {
      const TIdSocketHandle* LBinding = FForm->IdHTTPServer1->Bindings()->Items(i);
      if (LBinding->IPVersion() == Id_IPv4) return LBinding->Port();
    }
    return 0;
  }
  void StartOnAnyPort() {
    FForm->Edit1->setText(QStringLiteral("0"));
    FForm->Button1->click();
    QVERIFY2(FForm->Errors.isEmpty(), qPrintable(FForm->Errors.join(u'\n')));
    QVERIFY(FForm->IdHTTPServer1->Active());
  }

  std::unique_ptr<TTestForm> FForm;
};

}  // namespace lanvex

QTEST_MAIN(lanvex::TLanvexUnitTest)
#include "LanvexUnitTest.moc"
