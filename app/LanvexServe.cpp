// lanvex-serve: the Lanvex HTTP server without a window, for machines without a desktop, for
// scripts and for end-to-end tests. Same server, same request handler as the window.
//
// Threads: SIGINT and SIGTERM are blocked before any thread exists, so every thread inherits
// the mask and only the main thread receives them, through sigwait. The main thread activates
// the server, waits for a signal and deactivates it (closing connections, joining workers).
// Access lines are printed by the workers through one mutex-guarded writer.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "app/LanvexHandler.h"
#include "app/LanvexLimits.h"

namespace lanvex {
namespace {

constexpr int kExitBindFailure = 1;
constexpr int kExitUsage = 2;
constexpr long kMaxPort = 65535;

constexpr char kUsage[] =
    "usage: lanvex-serve [--port N] [--text TEXT] [--keep-alive] [--read-timeout MS]\n"
    "                    [--header-timeout MS] [--max-connections N] [--listen-queue N]\n"
    "                    [--help]\n";
constexpr char kHelp[] =
    "Runs the Lanvex HTTP server without a window: every GET, HEAD and POST is answered with\n"
    "status 200 and the message text, every other method with status 200 and no body.\n"
    "\n"
    "  --port N       TCP port on every local IPv4 and IPv6 address (default 80; 0 lets the\n"
    "                 system choose; ports below 1024 need administrator rights)\n"
    "  --text TEXT    the message text (default \"Success!\")\n"
    "  --keep-alive   let clients send several requests over one connection\n"
    "  --read-timeout MS\n"
    "                 close a connection whose client sends nothing for MS milliseconds\n"
    "                 while a request is awaited or read (default 60000; 0: no limit)\n"
    "  --header-timeout MS\n"
    "                 close a connection whose request line and header are not whole MS\n"
    "                 milliseconds after the wait for them began, also between kept-alive\n"
    "                 requests (default 60000; 0: no limit)\n"
    "  --max-connections N\n"
    "                 serve at most N connections at once; more are answered 503 with\n"
    "                 Retry-After: 5 and closed (default: what the descriptor, process\n"
    "                 and thread limits leave, at most 10000; 0: no limit)\n"
    "  --listen-queue N\n"
    "                 connections the system may hold for acceptance (default: the\n"
    "                 system's maximum, at most 4096)\n"
    "  --help         print this help and exit\n"
    "\n"
    "Request bodies are read and discarded, never kept; request headers are limited to 64 KiB\n"
    "(431) and 1024 lines.\n"
    "\n"
    "Prints the connection limit, one line per listening address with its port, then one\n"
    "access line per request\n"
    "answered by the handler: time, peer address, method, target and status. Stops on SIGINT\n"
    "or SIGTERM and exits 0; exits 1 when the port cannot be bound, 2 on a usage error.\n";

struct TServeOptions {
  std::uint16_t Port = TIdCustomHTTPServer::Id_PORT_HTTP;
  String Text = LanvexDefaultMessage;
  bool KeepAlive = false;
  TLanvexLimits Limits = DefaultLanvexLimits();
  // The component's default of 15 overflows as soon as a few dozen clients connect at once:
  // the system then drops their connection requests and they retry only a second later.
  std::int32_t ListenQueue = SOMAXCONN;
  bool Help = false;
};

// Decimal digits only, 0 to 65535.
bool ParsePort(std::string_view AText, std::uint16_t& VPort) {
  if (AText.empty() || AText.size() > 5) return false;
  long LValue = 0;
  for (char LChar : AText) {
    if (LChar < '0' || LChar > '9') return false;
    LValue = LValue * 10 + (LChar - '0');
  }
  if (LValue > kMaxPort) return false;
  VPort = static_cast<std::uint16_t>(LValue);
  return true;
}

// Decimal digits only, 1 to the largest 32-bit number.
bool ParsePositive(std::string_view AText, std::int32_t& VValue) {
  if (AText.empty() || AText.size() > 10) return false;
  long long LValue = 0;
  for (char LChar : AText) {
    if (LChar < '0' || LChar > '9') return false;
    LValue = LValue * 10 + (LChar - '0');
  }
  if (LValue < 1 || LValue > INT32_MAX) return false;
  VValue = static_cast<std::int32_t>(LValue);
  return true;
}

// Decimal digits only, 0 to the largest 32-bit number.
bool ParseNonNegative(std::string_view AText, std::int32_t& VValue) {
  if (AText == "0") {
    VValue = 0;
    return true;
  }
  return ParsePositive(AText, VValue);
}

// False with VError set for an unknown option, a missing value or a bad port.
bool ParseOptions(int argc, char** argv, TServeOptions& VOptions, std::string& VError) {
  for (int i = 1; i < argc; ++i) {
    std::string_view LArg = argv[i];
    std::string_view LValue;
    bool LHasValue = false;
    if (const std::size_t LEquals = LArg.find('=');
        LArg.starts_with("--") && LEquals != LArg.npos) {
      LValue = LArg.substr(LEquals + 1);
      LArg = LArg.substr(0, LEquals);
      LHasValue = true;
    }
    const auto TakeValue = [&]() -> bool {
      if (LHasValue) return true;
      if (i + 1 >= argc) return false;
      LValue = argv[++i];
      return true;
    };
    if (LArg == "--help" && !LHasValue) {
      VOptions.Help = true;
    } else if (LArg == "--keep-alive" && !LHasValue) {
      VOptions.KeepAlive = true;
    } else if (LArg == "--port") {
      if (!TakeValue() || !ParsePort(LValue, VOptions.Port)) {
        VError = "--port needs a number from 0 to 65535";
        return false;
      }
    } else if (LArg == "--read-timeout") {
      if (!TakeValue() || !ParseNonNegative(LValue, VOptions.Limits.ReadTimeout)) {
        VError = "--read-timeout needs a number of milliseconds from 0 to 2147483647";
        return false;
      }
    } else if (LArg == "--header-timeout") {
      if (!TakeValue() || !ParseNonNegative(LValue, VOptions.Limits.HeaderTimeout)) {
        VError = "--header-timeout needs a number of milliseconds from 0 to 2147483647";
        return false;
      }
    } else if (LArg == "--max-connections") {
      if (!TakeValue() || !ParseNonNegative(LValue, VOptions.Limits.MaxConnections)) {
        VError = "--max-connections needs a number from 0 to 2147483647";
        return false;
      }
    } else if (LArg == "--listen-queue") {
      if (!TakeValue() || !ParsePositive(LValue, VOptions.ListenQueue)) {
        VError = "--listen-queue needs a number from 1 to 2147483647";
        return false;
      }
    } else if (LArg == "--text") {
      if (!TakeValue()) {
        VError = "--text needs a value";
        return false;
      }
      VOptions.Text = Utf8ToString(LValue);
    } else {
      VError = "unknown option " + std::string(argv[i]);
      return false;
    }
  }
  return true;
}

// Whole lines to stdout, one writer at a time, flushed so that a reader of a pipe sees each
// line when it happens.
class TLineWriter {
 public:
  void WriteLine(const std::string& ALine) {
    std::lock_guard<std::mutex> LGuard(FLock);
    std::fwrite(ALine.data(), 1, ALine.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex FLock;
};

std::string LocalTimeText() {
  const std::time_t LNow = std::time(nullptr);
  std::tm LLocal{};
  localtime_r(&LNow, &LLocal);
  char LText[32];
  const std::size_t LLength = std::strftime(LText, sizeof(LText), "%Y-%m-%d %H:%M:%S", &LLocal);
  return std::string(LText, LLength);
}

// The target as the client sent it: between the first and the last space of the request line.
String RequestTarget(const TIdHTTPRequestInfo& ARequest) {
  const String& LLine = ARequest.RawHTTPCommand();
  const std::size_t LFirst = LLine.find(u' ');
  const std::size_t LLast = LLine.rfind(u' ');
  if (LFirst == String::npos || LLast <= LFirst) return String();
  return LLine.substr(LFirst + 1, LLast - LFirst - 1);
}

// The server with the shared handler for GET, HEAD and POST and an access line after every
// command handler.
class TServeServer : public TLanvexHTTPServer {
 public:
  TServeServer(TComponent* AOwner, const TLanvexMessage* AMessage, TLineWriter* AWriter)
      : TLanvexHTTPServer(AOwner), FMessage(AMessage), FWriter(AWriter) {}

 protected:
  void InitializeDefaults() override {
    TLanvexHTTPServer::InitializeDefaults();
    SetOnCommandGet([this](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* AResponse) {
      AnswerWithMessage(*FMessage, AResponse);
    });
  }
  void HandleCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                        TIdHTTPResponseInfo* AResponse) override {
    TLanvexHTTPServer::HandleCommandGet(AContext, ARequest, AResponse);
    LogAccess(*ARequest, *AResponse);
  }
  void HandleCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                          TIdHTTPResponseInfo* AResponse) override {
    TLanvexHTTPServer::HandleCommandOther(AContext, ARequest, AResponse);
    LogAccess(*ARequest, *AResponse);
  }

 private:
  void LogAccess(const TIdHTTPRequestInfo& ARequest, const TIdHTTPResponseInfo& AResponse) {
    FWriter->WriteLine(LocalTimeText() + " " + StringToUtf8(ARequest.RemoteIP()) + " " +
                       StringToUtf8(ARequest.Command()) + " " +
                       StringToUtf8(RequestTarget(ARequest)) + " " +
                       std::to_string(AResponse.ResponseNo()));
  }

  const TLanvexMessage* FMessage;  // not owned; outlives the server
  TLineWriter* FWriter;            // not owned; outlives the server
};

std::string ListeningLine(const TIdSocketHandle& ABinding) {
  const bool LIPv6 = ABinding.IPVersion() == Id_IPv6;
  std::string LIP = StringToUtf8(ABinding.IP());
  if (LIP.empty()) LIP = LIPv6 ? "::" : "0.0.0.0";
  if (LIPv6) LIP = "[" + LIP + "]";
  return "listening on " + LIP + ":" + std::to_string(ABinding.Port());
}

int Serve(const TServeOptions& AOptions, const sigset_t& AStopSignals) {
  TLineWriter LWriter;
  const TLanvexMessage LMessage(AOptions.Text);
  TComponentPtr<TServeServer> LServer(CreateComponent<TServeServer>(nullptr, &LMessage, &LWriter));
  LServer->SetDefaultPort(AOptions.Port);
  LServer->SetKeepAlive(AOptions.KeepAlive);
  LServer->SetListenQueue(AOptions.ListenQueue);
  LServer->ApplyLimits(AOptions.Limits);
  try {
    LServer->SetActive(true);
  } catch (const Exception& E) {
    std::fprintf(stderr, "lanvex-serve: %s\n", E.what());
    return kExitBindFailure;
  }
  const int LMax = AOptions.Limits.MaxConnections;
  LWriter.WriteLine("connection limit " + (LMax > 0 ? std::to_string(LMax) : std::string("none")));
  for (int i = 0; i < LServer->Bindings()->Count(); ++i) {
    LWriter.WriteLine(ListeningLine(*LServer->Bindings()->Items(i)));
  }

  int LSignal = 0;
  while (sigwait(&AStopSignals, &LSignal) != 0) {
  }
  LServer->SetActive(false);
  LServer.reset();
  std::fprintf(stderr, "lanvex-serve: stopped by %s\n", LSignal == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}

}  // namespace
}  // namespace lanvex

int main(int argc, char** argv) {
  sigset_t LStopSignals;
  sigemptyset(&LStopSignals);
  sigaddset(&LStopSignals, SIGINT);
  sigaddset(&LStopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &LStopSignals, nullptr);

  lanvex::TServeOptions LOptions;
  std::string LError;
  if (!lanvex::ParseOptions(argc, argv, LOptions, LError)) {
    std::fprintf(stderr, "lanvex-serve: %s\n%s", LError.c_str(), lanvex::kUsage);
    return lanvex::kExitUsage;
  }
  if (LOptions.Help) {
    std::fputs(lanvex::kUsage, stdout);
    std::fputs(lanvex::kHelp, stdout);
    return 0;
  }
  try {
    return lanvex::Serve(LOptions, LStopSignals);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "lanvex-serve: %s\n", E.what());
    return 1;
  }
}
