/*
 * Drives the Lanvex window through a subclass that records error boxes instead of showing them, so
 * each click returns at once and the messages can be compared. A fixture creates and shows a fresh
 * window for each test: port text goes into Edit1, Button1 starts or stops the server, Edit2 holds
 * the message, and Memo1 collects log lines. Answers are fetched over loopback connections and
 * split by hand into status, headers and body. Stop and close ordering, error text for bad or busy
 * ports, and a headless chromium run are checked too. Child programs are spawned, not forked, and
 * main makes the QApplication before any widget.
 */
#include "app/LanvexUnit.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/LoopbackClient.h"

using lanvex::testing::TLoopbackClient;
using lanvex::testing::WaitUntil;

namespace lanvex {
namespace {

// Default wait in milliseconds for event pumps and client reads; longer waits are multiples of it.
constexpr int Id_WaitMs = 10000;

// The window with its error box replaced by a record of the messages it would show.
class TTestForm : public TForm1 {
 public:
  // One entry for each ShowError call, in order; tests clear it before a case they check alone.
  QStringList Errors;
  QStringList Informative;  // the additional text of each error box, empty when it has none

 protected:
  // Replaces the modal box, which would otherwise block click() until someone closed it.
  void ShowError(const QString& AMessage, const QString& AInformative) override {
    Errors << AMessage;
    Informative << AInformative;
  }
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

// The temporary listener closes at the end of the statement, so the returned port was free and is
// unbound again.
std::uint16_t UnusedPort() {
  return TLocalListener().Port();
}

// Runs AArgs[0] with the other arguments, standard error going to AErrorFile, and collects its
// standard output until it ends; false (and the program killed) after ATimeoutMs. Spawned, not
// forked: a fork of this threaded process is what ThreadSanitizer cannot follow.
bool RunProgram(const std::vector<std::string>& AArgs, const std::string& AErrorFile,
                int ATimeoutMs, std::string& VOutput) {
  // Close-on-exec keeps the test's own end out of the child; the dup2 copy on standard output does
  // not carry the flag.
  int LPipe[2];
  if (::pipe2(LPipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t LActions;
  posix_spawn_file_actions_init(&LActions);
  posix_spawn_file_actions_adddup2(&LActions, LPipe[1], STDOUT_FILENO);
  // The child opens the error file itself, truncated, with mode 0600.
  posix_spawn_file_actions_addopen(&LActions, STDERR_FILENO, AErrorFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers point into AArgs' strings, which outlive the spawn; posix_spawn takes char* only,
  // hence the const_cast.
  std::vector<char*> LArgv;
  for (const std::string& LArg : AArgs) LArgv.push_back(const_cast<char*>(LArg.c_str()));
  LArgv.push_back(nullptr);
  pid_t LPid = -1;
  // posix_spawn does not search PATH, so AArgs[0] must be a path; BrowserShowsTheMessage passes
  // the full path found by findExecutable.
  const int LSpawned = ::posix_spawn(&LPid, LArgv[0], &LActions, nullptr, LArgv.data(), environ);
  posix_spawn_file_actions_destroy(&LActions);
  ::close(LPipe[1]);
  if (LSpawned != 0) {
    ::close(LPipe[0]);
    return false;
  }
  // One deadline covers both reading and reaping. LLeftMs never goes below 0, because poll with a
  // negative timeout would wait forever.
  const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  const auto LLeftMs = [&] {
    const auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
        LDeadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, LLeft.count()));
  };
  bool LEnded = false;
  char LChunk[4096];
  for (;;) {
    pollfd LPoll{LPipe[0], POLLIN, 0};
    // A timeout (0) or a poll error (negative) stops reading with LEnded still false.
    if (::poll(&LPoll, 1, LLeftMs()) <= 0) break;
    const ssize_t LRead = ::read(LPipe[0], LChunk, sizeof(LChunk));
    // A read of 0 is end of file, meaning the program closed its output; a read error ends the
    // loop the same way.
    if (LRead <= 0) {
      LEnded = true;
      break;
    }
    VOutput.append(LChunk, static_cast<std::size_t>(LRead));
  }
  ::close(LPipe[0]);
  // The run counts as ended only if the output closed and the process was reaped within the time
  // left; otherwise the process is killed and reaped so no zombie remains.
  LEnded =
      LEnded && WaitUntil([&] { return ::waitpid(LPid, nullptr, WNOHANG) == LPid; }, LLeftMs());
  if (!LEnded) {
    ::kill(LPid, SIGKILL);
    ::waitpid(LPid, nullptr, 0);
  }
  return LEnded;
}

// Reachable means a loopback connection could be made; only runtime_error from the client's
// constructor counts as not reachable.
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
  // The request is sent whole, then everything is read until the server closes or Id_WaitMs
  // passes.
  TLoopbackClient LClient(APort);
  LClient.Send(ARequest);
  std::string LData;
  THTTPAnswer LAnswer;
  // Closed is set only when WaitEnd reports eClosed; on a timeout whatever arrived so far is still
  // parsed.
  LAnswer.Closed = LClient.WaitEnd(Id_WaitMs, LData) == TLoopbackClient::eClosed;
  // Head and body split at the first blank line; without one, the head is all the data and the
  // body is empty.
  const std::size_t LHeaderEnd = LData.find("\r\n\r\n");
  const std::string LHead = LData.substr(0, LHeaderEnd);
  LAnswer.Body = LHeaderEnd == std::string::npos ? std::string() : LData.substr(LHeaderEnd + 4);
  std::size_t LLineStart = 0;
  // The loop uses <= so a last line with no trailing CRLF is still read; for example "HTTP/1.1 200
  // OK\r\nA: b" gives the status line and then "A: b", after which LLineStart passes the size and
  // the loop ends.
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

// QString::toStdString yields UTF-8, so the Cyrillic captions compare against UTF-8 literals.
std::string Utf8(const QString& AText) {
  return AText.toStdString();
}

// Runs the window's event loop until APredicate holds or AMs pass.
bool PumpUntil(const std::function<bool()>& APredicate, int AMs = Id_WaitMs) {
  // qWaitFor processes events while it waits, which is what lets the log lines posted from server
  // threads reach Memo1.
  return QTest::qWaitFor(APredicate, AMs);
}

// Counts the lines of Memo1 equal to the log line exactly; the initial "Memo1" text is not
// counted.
int LogLines(const TForm1& AForm) {
  return static_cast<int>(
      AForm.Memo1->toPlainText().split(u'\n').count(QString::fromStdU16String(Id_LanvexLogLine)));
}

}  // namespace

class LanvexUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FForm = std::make_unique<TTestForm>();
    FForm->show();
  }
  void TearDown() override { FForm.reset(); }

  // Port of the first IPv4 binding, or 0 when the server has none, as before a start.
  std::uint16_t IPv4Port() const {
    for (int i = 0; i < FForm->IdHTTPServer1->Bindings()->Count(); ++i) {
      const TIdSocketHandle* LBinding = FForm->IdHTTPServer1->Bindings()->Items(i);
      if (LBinding->IPVersion() == Id_IPv4) return LBinding->Port();
    }
    return 0;
  }
  // Call through ASSERT_NO_FATAL_FAILURE.
  void StartOnAnyPort() {
    // Port 0 lets the system choose, so tests never depend on a fixed port being free.
    FForm->Edit1->setText(QStringLiteral("0"));
    FForm->Button1->click();
    ASSERT_TRUE(FForm->Errors.isEmpty()) << Utf8(FForm->Errors.join(u'\n'));
    ASSERT_TRUE(FForm->IdHTTPServer1->Active());
    ASSERT_NE(IPv4Port(), 0);
  }

  std::unique_ptr<TTestForm> FForm;
};

// The expected rectangles and captions are the window's fixed layout; labels are checked apart
// because their width may grow with the font.
TEST_F(LanvexUnitTest, LayoutHoldsEveryControlAndTheHiddenLog) {
  EXPECT_EQ(Utf8(FForm->windowTitle()), "Lanvex");
  EXPECT_EQ(FForm->size(), QSize(200, 169));
  struct TControl {
    QWidget* Widget;
    const char* Name;
    QRect Geometry;
  };
  const TControl LControls[] = {
      {FForm->Edit1, "Edit1", {8, 67, 75, 21}},      {FForm->Button1, "Button1", {8, 94, 75, 25}},
      {FForm->Button2, "Button2", {8, 125, 75, 25}}, {FForm->Edit2, "Edit2", {8, 21, 121, 21}},
      {FForm->Memo1, "Memo1", {8, 156, 185, 89}},
  };
  for (const TControl& LControl : LControls) {
    EXPECT_EQ(Utf8(LControl.Widget->objectName()), LControl.Name);
    EXPECT_EQ(LControl.Widget->geometry(), LControl.Geometry) << LControl.Name;
  }
  // Labels keep their place and grow to show the whole caption in the face the font falls
  // back to.
  const TControl LLabels[] = {{FForm->Label1, "Label1", {8, 48, 29, 13}},
                              {FForm->Label2, "Label2", {6, 2, 88, 13}}};
  for (const TControl& LLabel : LLabels) {
    // Both entries in LLabels are QLabel, so the static_cast holds.
    const QLabel* LAsLabel = static_cast<const QLabel*>(LLabel.Widget);
    EXPECT_EQ(Utf8(LAsLabel->objectName()), LLabel.Name);
    EXPECT_EQ(LAsLabel->pos(), LLabel.Geometry.topLeft()) << LLabel.Name;
    EXPECT_EQ(LAsLabel->height(), LLabel.Geometry.height()) << LLabel.Name;
    // A label must be no narrower than its layout width and no narrower than its caption as the
    // chosen font draws it.
    EXPECT_GE(LAsLabel->width(), LLabel.Geometry.width()) << LLabel.Name;
    EXPECT_GE(LAsLabel->width(), QFontMetrics(LAsLabel->font()).horizontalAdvance(LAsLabel->text()))
        << LLabel.Name;
  }
  EXPECT_EQ(Utf8(FForm->Label1->text()), "Порт:");
  EXPECT_EQ(Utf8(FForm->Label2->text()), "Текст сообщения");
  EXPECT_EQ(Utf8(FForm->Edit1->text()), "80");
  EXPECT_EQ(Utf8(FForm->Edit2->text()), "Success!");
  EXPECT_EQ(Utf8(FForm->Button1->text()), "Старт");
  EXPECT_EQ(Utf8(FForm->Button2->text()), "Выход");
  EXPECT_EQ(Utf8(FForm->Memo1->toPlainText()), "Memo1");
  EXPECT_FALSE(FForm->Memo1->isVisible());

  // The focus chain must run Edit1, Button1, Button2, Edit2, Memo1.
  QWidget* LTabOrder[] = {FForm->Edit1, FForm->Button1, FForm->Button2, FForm->Edit2, FForm->Memo1};
  for (std::size_t i = 0; i + 1 < std::size(LTabOrder); ++i) {
    EXPECT_EQ(LTabOrder[i]->nextInFocusChain(), LTabOrder[i + 1]) << i;
  }

  EXPECT_EQ(Utf8(FForm->font().family()), "Tahoma");
  EXPECT_EQ(FForm->font().pointSize(), 8);
  // Whatever face the match falls back to must draw the Cyrillic captions.
  const QFontMetrics LMetrics(FForm->Label2->font());
  for (const QChar LChar : QStringLiteral("ПортТекстсообщенияСтартСтопВыход")) {
    EXPECT_TRUE(LMetrics.inFont(LChar)) << Utf8(QString(LChar));
  }
  // Nothing listens before the first click.
  EXPECT_FALSE(FForm->IdHTTPServer1->Active());
  EXPECT_EQ(FForm->IdHTTPServer1->Bindings()->Count(), 0);
}

TEST_F(LanvexUnitTest, StartAnswersWithTheMessageAndLogsOneLine) {
  // Spaces around the number are accepted.
  FForm->Edit1->setText(QStringLiteral(" 0 "));
  FForm->Button1->click();
  ASSERT_TRUE(FForm->Errors.isEmpty()) << Utf8(FForm->Errors.join(u'\n'));
  ASSERT_TRUE(FForm->IdHTTPServer1->Active());
  EXPECT_EQ(Utf8(FForm->Button1->text()), "Стоп");

  THTTPAnswer LAnswer = Get(IPv4Port());
  EXPECT_EQ(LAnswer.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(LAnswer.Body, "Success!");
  // "Success!" is 8 bytes.
  EXPECT_EQ(LAnswer.Headers["content-length"], "8");
  EXPECT_EQ(LAnswer.Headers["content-type"], "text/html; charset=ISO-8859-1");
  EXPECT_EQ(LAnswer.Headers["connection"], "close");
  EXPECT_TRUE(LAnswer.Closed);
  // The handler queues the line before the answer is written, so it is posted by now.
  EXPECT_TRUE(PumpUntil([&] { return LogLines(*FForm) >= 1; }));
  // One more pass of events so an unexpected second log line would show up before the count is
  // checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(LogLines(*FForm), 1);
  EXPECT_TRUE(FForm->Memo1->toPlainText().startsWith(QStringLiteral("Memo1\n")));
}

// The window's server must be the program's TLanvexHTTPServer, with limits inside the program's
// bounds.
TEST_F(LanvexUnitTest, TheWindowsServerHasTheProgramsLimits) {
  const auto* LServer = dynamic_cast<const TLanvexHTTPServer*>(FForm->IdHTTPServer1);
  ASSERT_NE(LServer, nullptr);
  EXPECT_GE(LServer->MaxConnections(), 1);
  EXPECT_LE(LServer->MaxConnections(), Id_LanvexMaxConnectionsCap);
  EXPECT_EQ(LServer->HeaderTimeout(), Id_LanvexDefaultHeaderTimeout);
  EXPECT_EQ(LServer->ReadTimeout(), Id_LanvexDefaultReadTimeout);
  EXPECT_EQ(LServer->MaxConnectionsPerAddress(), PerAddressLimitFor(LServer->MaxConnections()));
}

TEST_F(LanvexUnitTest, BadPortTextIsRefused) {
  // Texts that are not integers in plain decimal form, each refused with the integer message.
  const char* const LNotInteger[] = {"abc", "", " ", "8 0", "0x50", "$50", "80.0", "+", "1e3"};
  // Integers outside 0 to 65535, including one too large for 64 bits, refused with the port
  // message.
  const char* const LNotPort[] = {"65616", "65536", "-1", "99999999999999999999"};
  struct TCase {
    const char* Text;
    QString Message;
  };
  std::vector<TCase> LCases;
  for (const char* LText : LNotInteger) {
    LCases.push_back({LText, QStringLiteral("'%1' is not a valid integer value").arg(LText)});
  }
  for (const char* LText : LNotPort) {
    LCases.push_back(
        {LText, QStringLiteral("'%1' is not a valid port number (0-65535)").arg(LText)});
  }
  // Errors is cleared for each case, so each comparison sees only that case's message.
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Text);
    FForm->Errors.clear();
    FForm->Edit1->setText(QString::fromLatin1(LCase.Text));
    FForm->Button1->click();
    EXPECT_EQ(Utf8(FForm->Errors.join(u'\n')), Utf8(LCase.Message));
    EXPECT_FALSE(FForm->IdHTTPServer1->Active());
    EXPECT_EQ(Utf8(FForm->Button1->text()), "Старт");
  }
}

TEST_F(LanvexUnitTest, RestartListensOnlyOnTheNewPort) {
  ASSERT_NO_FATAL_FAILURE(StartOnAnyPort());
  const std::uint16_t LFirst = IPv4Port();
  EXPECT_TRUE(Reachable(LFirst));
  // A second click on Button1 stops the server, and the first port must stop answering.
  FForm->Button1->click();
  EXPECT_FALSE(FForm->IdHTTPServer1->Active());
  EXPECT_EQ(Utf8(FForm->Button1->text()), "Старт");
  EXPECT_FALSE(Reachable(LFirst));

  // An explicit port this time, so IPv4Port can be compared with it.
  const std::uint16_t LSecond = UnusedPort();
  FForm->Edit1->setText(QString::number(LSecond));
  FForm->Button1->click();
  ASSERT_TRUE(FForm->Errors.isEmpty()) << Utf8(FForm->Errors.join(u'\n'));
  EXPECT_EQ(IPv4Port(), LSecond);
  EXPECT_EQ(Get(LSecond).Body, "Success!");
  EXPECT_FALSE(Reachable(LFirst));
}

// The listener belongs to this test process, so the additional text must name this program
// (test_app) with its own pid and user.
TEST_F(LanvexUnitTest, PortInUseGivesTheBindMessage) {
  TLocalListener LOther;
  FForm->Edit1->setText(QString::number(LOther.Port()));
  FForm->Button1->click();
  EXPECT_EQ(Utf8(FForm->Errors.join(u'\n')),
            "Could not bind socket. Address and port are already in use.");
  // The additional text names the holder: this test program itself.
  const passwd* LUser = ::getpwuid(::geteuid());
  ASSERT_NE(LUser, nullptr);
  EXPECT_EQ(Utf8(FForm->Informative.join(u'\n')),
            "port " + std::to_string(LOther.Port()) + " is held by test_app (pid " +
                std::to_string(::getpid()) + ", user " + LUser->pw_name + ")");
  EXPECT_FALSE(FForm->IdHTTPServer1->Active());
  EXPECT_EQ(Utf8(FForm->Button1->text()), "Старт");
  // Other failures keep the box without additional text.
  FForm->Errors.clear();
  FForm->Informative.clear();
  FForm->Edit1->setText(QStringLiteral("x"));
  FForm->Button1->click();
  // A bad port text still opens one box, with an empty additional text.
  EXPECT_EQ(FForm->Informative, QStringList{QString()});
}

// Edit2 is read for each answer: a changed text shows in the next body, and an empty one gives
// content-length 0 and no content-type. Each of the three GETs logs one line.
TEST_F(LanvexUnitTest, MessageChangesReachTheNextAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartOnAnyPort());
  EXPECT_EQ(Get(IPv4Port()).Body, "Success!");
  FForm->Edit2->setText(QStringLiteral("Port is open"));
  EXPECT_EQ(Get(IPv4Port()).Body, "Port is open");

  FForm->Edit2->clear();
  THTTPAnswer LEmpty = Get(IPv4Port());
  EXPECT_EQ(LEmpty.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(LEmpty.Headers["content-length"], "0");
  EXPECT_EQ(LEmpty.Headers.count("content-type"), 0u);
  EXPECT_EQ(LEmpty.Body, "");
  EXPECT_TRUE(PumpUntil([&] { return LogLines(*FForm) == 3; }));
}

// HEAD is answered with the body's length but no body, and it is logged; DELETE gets an empty 200
// answer and adds no log line.
TEST_F(LanvexUnitTest, HeadIsLoggedAndDeleteIsNot) {
  ASSERT_NO_FATAL_FAILURE(StartOnAnyPort());
  THTTPAnswer LHead = Exchange(IPv4Port(), "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(LHead.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(LHead.Headers["content-length"], "8");
  EXPECT_EQ(LHead.Body, "");
  EXPECT_TRUE(PumpUntil([&] { return LogLines(*FForm) == 1; }));

  THTTPAnswer LDelete = Exchange(IPv4Port(), "DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(LDelete.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(LDelete.Headers["content-length"], "0");
  EXPECT_EQ(LDelete.Body, "");
  QCoreApplication::processEvents();
  EXPECT_EQ(LogLines(*FForm), 1);
}

TEST_F(LanvexUnitTest, StopLetsARunningHandlerFinishFirst) {
  std::atomic<bool> LEntered{false};
  std::atomic<bool> LRelease{false};
  std::atomic<bool> LFinished{false};
  TForm1* LForm = FForm.get();
  // The handler blocks until released and then runs the window's own handler, so the stop can be
  // clicked while a request is inside it.
  FForm->IdHTTPServer1->SetOnCommandGet([&, LForm](TIdContext* AContext,
                                                   TIdHTTPRequestInfo* ARequest,
                                                   TIdHTTPResponseInfo* AResponse) {
    LEntered = true;
    // The wait is bounded, so a failed test does not leave the handler blocked forever.
    WaitUntil([&] { return LRelease.load(); }, 3 * Id_WaitMs);
    LForm->IdHTTPServer1CommandGet(AContext, ARequest, AResponse);
    LFinished = true;
  });
  ASSERT_NO_FATAL_FAILURE(StartOnAnyPort());
  const std::uint16_t LPort = IPv4Port();

  // eData is only a starting value; the client thread stores how its connection actually ended.
  std::atomic<TLoopbackClient::TEnd> LClientEnd{TLoopbackClient::eData};
  std::thread LClient([&] {
    try {
      TLoopbackClient LConnection(LPort);
      LConnection.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string LIgnored;
      LClientEnd = LConnection.WaitEnd(3 * Id_WaitMs, LIgnored);
    } catch (const std::runtime_error&) {
      LClientEnd = TLoopbackClient::eTimeout;
    }
  });
  // The handler is let go only once the stop is under way: the listener is gone by then.
  std::thread LReleaser([&] {
    WaitUntil([&] { return LEntered.load(); }, Id_WaitMs);
    // Releases the handler only after the port refuses connections, which means the stop has
    // already closed the listener while the handler is still running.
    WaitUntil([&] { return !Reachable(LPort); }, 3 * Id_WaitMs);
    LRelease = true;
  });
  const bool LEnteredInTime = PumpUntil([&] { return LEntered.load(); });
  // The click runs the stop on this thread while the releaser lets the handler go.
  if (LEnteredInTime) FForm->Button1->click();
  LRelease = true;  // ends the handler's wait should anything above have failed
  LReleaser.join();
  LClient.join();
  EXPECT_TRUE(LEnteredInTime);
  EXPECT_TRUE(LFinished);
  EXPECT_FALSE(FForm->IdHTTPServer1->Active());
  EXPECT_EQ(Utf8(FForm->Button1->text()), "Старт");
  // The client must see the connection closed, not a timeout.
  EXPECT_EQ(LClientEnd.load(), TLoopbackClient::eClosed);
}

TEST_F(LanvexUnitTest, ClosingStopsTheServerFirstAndDropsLateLogLines) {
  ASSERT_NO_FATAL_FAILURE(StartOnAnyPort());
  const std::uint16_t LPort = IPv4Port();
  bool LActiveWhenLastWindowClosed = true;
  // Records whether the server was still active at the moment the last window closed; it must
  // already be stopped by then.
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, FForm.get(),
                   [&] { LActiveWhenLastWindowClosed = FForm->IdHTTPServer1->Active(); });
  std::string LBody;
  // Inside the message loop, as in the program: the answer's log line is still queued when
  // the window closes, and the loop must end once the window has closed.
  QTimer::singleShot(0, FForm.get(), [&] {
    // Run from inside the loop, as in the program: the log line posted for this answer is still
    // pending when Button2 closes the window.
    LBody = Get(LPort).Body;
    FForm->Button2->click();
  });
  QTimer LDeadline;
  LDeadline.setSingleShot(true);
  // If closing the window does not end the loop, the deadline ends it with 1, which fails the exec
  // check.
  QObject::connect(&LDeadline, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
  LDeadline.start(Id_WaitMs);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(LBody, "Success!");
  EXPECT_TRUE(FForm->isHidden());
  EXPECT_FALSE(LActiveWhenLastWindowClosed);
  EXPECT_FALSE(FForm->IdHTTPServer1->Active());
  EXPECT_FALSE(Reachable(LPort));
  QCoreApplication::processEvents();
  // The pending log line was dropped at close, so Memo1 holds none.
  EXPECT_EQ(LogLines(*FForm), 0);
  EXPECT_TRUE(FForm->Errors.isEmpty());
}

TEST_F(LanvexUnitTest, BrowserShowsTheMessage) {
  const QString LChromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
  // The test is skipped, not failed, where chromium is not on PATH.
  if (LChromium.isEmpty()) {
    GTEST_SKIP() << "chromium is not installed (Debian package chromium): the browser check "
                    "did not run";
  }
  FForm->Edit2->setText(QStringLiteral("Lanvex reached this port"));
  ASSERT_NO_FATAL_FAILURE(StartOnAnyPort());
  QTemporaryDir LProfile;
  ASSERT_TRUE(LProfile.isValid());
  const std::string LErrorFile = Utf8(LProfile.filePath(QStringLiteral("stderr.txt")));
  std::string LDom;
  // Headless chromium with its own profile in the temporary directory prints the page's DOM to
  // standard output; it gets 12 times Id_WaitMs.
  const bool LFinished = RunProgram(
      {Utf8(LChromium), "--headless", "--no-sandbox", "--disable-gpu",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--no-first-run", "--user-data-dir=" + Utf8(LProfile.filePath(QStringLiteral("profile"))),
       "--dump-dom", "http://127.0.0.1:" + std::to_string(IPv4Port()) + "/"},
      LErrorFile, 12 * Id_WaitMs, LDom);
  QFile LErrors(QString::fromStdString(LErrorFile));
  // Chromium's standard error is read back only to explain a failure.
  const std::string LDiagnostics =
      LErrors.open(QIODevice::ReadOnly) ? LErrors.readAll().toStdString() : std::string();
  ASSERT_TRUE(LFinished) << "chromium did not finish in time\n" << LDom << LDiagnostics;
  EXPECT_NE(LDom.find("Lanvex reached this port"), std::string::npos) << LDom << LDiagnostics;
  EXPECT_TRUE(PumpUntil([&] { return LogLines(*FForm) >= 1; }));
}

}  // namespace lanvex

int main(int argc, char** argv) {
  // The QApplication must exist before any test makes a widget, and it lives until all tests have
  // run.
  QApplication LApplication(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
