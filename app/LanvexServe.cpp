// lanvex-serve: the Lanvex HTTP server without a window, for machines without a desktop, for
// scripts and for end-to-end tests. Same server, same request handler as the window.
//
// Threads: SIGINT and SIGTERM are blocked before any thread exists, so every thread inherits
// the mask and only the main thread receives them, through sigwait. The main thread activates
// the server, waits for a signal and deactivates it (closing connections, joining workers).
// Workers hand their access lines to a bounded queue; one writer thread of the queue writes
// them to standard output, so no worker and no stop waits for whoever reads it.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/LanvexHandler.h"
#include "app/LanvexLimits.h"
#include "app/LanvexLineQueue.h"
#include "app/LanvexPortHolder.h"
#include "platform/Sync.h"
#include "tcp/IdSchedulerOfFiber.h"

namespace lanvex {
namespace {

constexpr int Id_ExitBindFailure = 1;
constexpr int Id_ExitUsage = 2;
constexpr long Id_MaxPort = 65535;
// With --port 0 the IPv6 binding asks for the port the IPv4 one got; another program may hold
// it on IPv6 already, and then a new pair of ports is tried, this many times at most.
constexpr int Id_SamePortAttempts = 8;
// Deferred accept: a connection is handed over once its client has sent data, or after this
// many seconds of silence. Longer than an hour only keeps silent clients in the handshake queue.
constexpr std::int32_t Id_DefaultDeferAcceptSeconds = 1;
constexpr std::int32_t Id_MaxDeferAcceptSeconds = 3600;
// Ports of one run: each is bound on IPv4 and IPv6 with a listening thread each, so 64 ports
// are 128 listening sockets and threads, which a range typed by mistake cannot exceed.
constexpr std::size_t Id_MaxPorts = 64;
// How long a stop waits for the access lines still queued to be written: enough for a reader
// that is merely slow, and a stop with a reader that never comes still ends promptly.
constexpr int Id_LogDrainMs = 2000;

constexpr char Id_Usage[] = "Usage: lanvex-serve [OPTION]...\n";
constexpr char Id_TryHelp[] = "Try 'lanvex-serve --help' for more information.\n";
constexpr char Id_Help[] =
    "Runs the Lanvex HTTP server without a window: every GET, HEAD and POST is answered with\n"
    "status 200 and the message text, every other method with status 200 and no body.\n"
    "\n"
    "  -p, --port N       TCP port on every local IPv4 and IPv6 address (default 80; 0 lets\n"
    "                     the system choose one port for both; ports below 1024 need root or\n"
    "                     the capability cap_net_bind_service); repeat it, or give a range\n"
    "                     such as 8000-8010, to serve several ports at once, at most 64\n"
    "  -t, --text TEXT    the message text (default \"Success!\")\n"
    "      --keep-alive   let clients send several requests over one connection\n"
    "      --read-timeout MS\n"
    "                     close a connection whose client sends nothing for MS milliseconds\n"
    "                     while a request is awaited or read (default 60000; 0: no limit)\n"
    "      --header-timeout MS\n"
    "                     close a connection whose request line and header are not whole MS\n"
    "                     milliseconds after the wait for them began, also between kept-alive\n"
    "                     requests (default 60000; 0: no limit)\n"
    "      --max-connections N\n"
    "                     serve at most N connections at once; more are answered 503 with\n"
    "                     Retry-After: 5 and closed (default: with fibers what the\n"
    "                     descriptor limit and the memory leave, at most 100000; with\n"
    "                     threads what the descriptor, process and thread limits leave, at\n"
    "                     most 10000; 0: no limit); the limit holds for all ports together\n"
    "      --max-connections-per-address N\n"
    "                     serve at most N connections at once from one address (an IPv6\n"
    "                     address counts with its /64 network), on all ports together; more\n"
    "                     are answered 503 in the same way (default: a sixteenth of\n"
    "                     --max-connections, at least 16 and at most 128; 0: no limit)\n"
    "      --listen-queue N\n"
    "                     connections the system may hold for acceptance (default: the\n"
    "                     system's maximum, at most 4096)\n"
    "      --defer-accept S\n"
    "                     hand a connection to the server only once its client has sent data,\n"
    "                     or after about S seconds (default 1; 0: at once); until then a\n"
    "                     client that connects and sends nothing holds no thread and does\n"
    "                     not count against --max-connections, and its timeouts start only\n"
    "                     when it is handed over\n"
    "      --scheduler fiber|thread\n"
    "                     fiber (the default): connections run as fibers on one worker\n"
    "                     thread per processor; thread: a thread of its own for each\n"
    "                     connection\n"
    "  -h, --help         print this help and exit\n"
    "  -V, --version      print the version and exit\n"
    "\n"
    "Request bodies are read and discarded, never kept; request headers are limited to 64 KiB\n"
    "(431) and 1024 lines.\n"
    "\n"
    "Raises its limit of open files to the hard limit and prints the limit it got, then the\n"
    "connection limits, one line per listening address with its port, one line per address\n"
    "of this machine that another machine may open, then one access line per request\n"
    "answered by the handler: the local address and port reached, then the Common Log\n"
    "Format. Access lines wait in a queue of 1 MiB; when standard output does not take them\n"
    "fast enough, new ones are dropped and a line on standard error says how many. A stop\n"
    "writes out the queue, waiting at most 2 seconds for standard output.\n"
    "\n"
    "Stops on SIGINT or SIGTERM and exits 0; exits 1 when a port cannot be bound (nothing is\n"
    "left listening then; for a port in use, a second line names the program that holds it),\n"
    "2 on a usage error.\n";

struct TServeOptions {
  // In the order given, each once; 80 when none is given.
  std::vector<std::uint16_t> Ports;
  bool PerAddressGiven = false;
  bool MaxConnectionsGiven = false;
  String Text = Id_LanvexDefaultMessage;
  bool KeepAlive = false;
  // The connection limits follow from the scheduler chosen (ParseOptions).
  TLanvexLimits Limits;
  // The component's default of 15 overflows as soon as a few dozen clients connect at once:
  // the system then drops their connection requests and they retry only a second later.
  std::int32_t ListenQueue = SOMAXCONN;
  // The worker then never waits for the first bytes of a request: a connection costs fewer
  // thread switches, and fewer workers are alive at once.
  std::int32_t DeferAcceptSeconds = Id_DefaultDeferAcceptSeconds;
  // Connections as fibers on one worker thread per processor; false: a thread each.
  bool Fibers = true;
  bool Help = false;
  bool Version = false;
};

// Decimal digits only, 0 to 65535.
bool ParsePort(std::string_view AText, std::uint16_t& VPort) {
  if (AText.empty() || AText.size() > 5) return false;
  long LValue = 0;
  for (char LChar : AText) {
    if (LChar < '0' || LChar > '9') return false;
    LValue = LValue * 10 + (LChar - '0');
  }
  if (LValue > Id_MaxPort) return false;
  VPort = static_cast<std::uint16_t>(LValue);
  return true;
}

// A port or a range of ports ("8000-8010", 1 to 65535, low to high), added to VPorts unless
// there already; false for anything else or beyond Id_MaxPorts ports in all.
bool AddPorts(std::string_view AText, std::vector<std::uint16_t>& VPorts) {
  std::uint16_t LLow = 0;
  std::uint16_t LHigh = 0;
  const std::size_t LDash = AText.find('-');
  if (LDash == std::string_view::npos) {
    if (!ParsePort(AText, LLow)) return false;
    LHigh = LLow;
  } else if (!ParsePort(AText.substr(0, LDash), LLow) ||
             !ParsePort(AText.substr(LDash + 1), LHigh) || LLow == 0 || LLow > LHigh) {
    return false;
  }
  for (std::uint32_t LPort = LLow; LPort <= LHigh; ++LPort) {
    const auto LValue = static_cast<std::uint16_t>(LPort);
    if (std::find(VPorts.begin(), VPorts.end(), LValue) != VPorts.end()) continue;
    if (VPorts.size() == Id_MaxPorts) return false;
    VPorts.push_back(LValue);
  }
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

// One row per option: everything the parser needs to know of it. Apply is given the value (null
// for an option without one) and returns false when the value is not acceptable.
struct TServeOption {
  const char* Name;
  char Short;  // 0: long form only
  bool TakesValue;
  const char* ValueError;  // the message for a missing or unacceptable value
  bool (*Apply)(const char* AValue, TServeOptions& VOptions);
};

constexpr TServeOption Id_ServeOptions[] = {
    {"port", 'p', true,
     "--port needs a number from 0 to 65535 or a range such as 8000-8010, at most 64 ports in all",
     [](const char* AValue, TServeOptions& VOptions) { return AddPorts(AValue, VOptions.Ports); }},
    {"text", 't', true, "--text needs a value",
     [](const char* AValue, TServeOptions& VOptions) {
       VOptions.Text = Utf8ToString(AValue);
       return true;
     }},
    {"keep-alive", 0, false, nullptr,
     [](const char*, TServeOptions& VOptions) { return VOptions.KeepAlive = true; }},
    {"read-timeout", 0, true, "--read-timeout needs a number of milliseconds from 0 to 2147483647",
     [](const char* AValue, TServeOptions& VOptions) {
       return ParseNonNegative(AValue, VOptions.Limits.ReadTimeout);
     }},
    {"header-timeout", 0, true,
     "--header-timeout needs a number of milliseconds from 0 to 2147483647",
     [](const char* AValue, TServeOptions& VOptions) {
       return ParseNonNegative(AValue, VOptions.Limits.HeaderTimeout);
     }},
    {"max-connections", 0, true, "--max-connections needs a number from 0 to 2147483647",
     [](const char* AValue, TServeOptions& VOptions) {
       VOptions.MaxConnectionsGiven = true;
       return ParseNonNegative(AValue, VOptions.Limits.MaxConnections);
     }},
    {"max-connections-per-address", 0, true,
     "--max-connections-per-address needs a number from 0 to 2147483647",
     [](const char* AValue, TServeOptions& VOptions) {
       VOptions.PerAddressGiven = true;
       return ParseNonNegative(AValue, VOptions.Limits.MaxConnectionsPerAddress);
     }},
    {"listen-queue", 0, true, "--listen-queue needs a number from 1 to 2147483647",
     [](const char* AValue, TServeOptions& VOptions) {
       return ParsePositive(AValue, VOptions.ListenQueue);
     }},
    {"defer-accept", 0, true, "--defer-accept needs a number of seconds from 0 to 3600",
     [](const char* AValue, TServeOptions& VOptions) {
       return ParseNonNegative(AValue, VOptions.DeferAcceptSeconds) &&
              VOptions.DeferAcceptSeconds <= Id_MaxDeferAcceptSeconds;
     }},
    {"scheduler", 0, true, "--scheduler needs fiber or thread",
     [](const char* AValue, TServeOptions& VOptions) {
       const std::string_view LValue(AValue);
       if (LValue != "fiber" && LValue != "thread") return false;
       VOptions.Fibers = LValue == "fiber";
       return true;
     }},
    {"help", 'h', false, nullptr,
     [](const char*, TServeOptions& VOptions) { return VOptions.Help = true; }},
    {"version", 'V', false, nullptr,
     [](const char*, TServeOptions& VOptions) { return VOptions.Version = true; }},
};
constexpr int Id_OptionCount = static_cast<int>(std::size(Id_ServeOptions));
// getopt_long's value of an option without a short form: past every character.
constexpr int Id_LongOnlyBase = 256;

int OptionValue(int AIndex) {
  const char LShort = Id_ServeOptions[AIndex].Short;
  return LShort != 0 ? static_cast<unsigned char>(LShort) : Id_LongOnlyBase + AIndex;
}

int OptionIndex(int AValue) {
  for (int i = 0; i < Id_OptionCount; ++i) {
    if (OptionValue(i) == AValue) return i;
  }
  return -1;
}

// Through the system's getopt_long: long options as --name VALUE or --name=VALUE, short ones as
// -p VALUE or -pVALUE. False with VError set for an unknown option, a missing or bad value, a
// value given to an option without one, or an argument that is not an option.
bool ParseOptions(int argc, char** argv, TServeOptions& VOptions, std::string& VError) {
  std::vector<option> LLong;
  std::string LShort = ":";  // ':' first: a missing value is reported apart from an unknown option
  for (int i = 0; i < Id_OptionCount; ++i) {
    const TServeOption& LOption = Id_ServeOptions[i];
    LLong.push_back({LOption.Name, LOption.TakesValue ? required_argument : no_argument, nullptr,
                     OptionValue(i)});
    if (LOption.Short != 0) {
      LShort += LOption.Short;
      if (LOption.TakesValue) LShort += ':';
    }
  }
  LLong.push_back({nullptr, 0, nullptr, 0});

  opterr = 0;
  optind = 1;
  for (;;) {
    const int LResult = getopt_long(argc, argv, LShort.c_str(), LLong.data(), nullptr);
    if (LResult == -1) break;
    const std::string LGiven = optind > 0 && optind <= argc ? argv[optind - 1] : std::string();
    if (LResult == ':') {
      VError = Id_ServeOptions[OptionIndex(optopt)].ValueError;
      return false;
    }
    if (LResult == '?') {
      const int LIndex = optopt != 0 ? OptionIndex(optopt) : -1;
      if (LIndex >= 0 && !Id_ServeOptions[LIndex].TakesValue) {
        VError = std::string("--") + Id_ServeOptions[LIndex].Name + " takes no value";
      } else if (optopt != 0 && LIndex < 0) {
        VError = std::string("unknown option -") + static_cast<char>(optopt);
      } else {
        VError = "unknown option " + LGiven.substr(0, LGiven.find('='));
      }
      return false;
    }
    const TServeOption& LOption = Id_ServeOptions[OptionIndex(LResult)];
    if (!LOption.Apply(optarg, VOptions)) {
      VError = LOption.ValueError;
      return false;
    }
  }
  if (optind < argc) {
    VError = "unexpected argument " + std::string(argv[optind]);
    return false;
  }
  if (VOptions.Ports.empty()) VOptions.Ports.push_back(TIdCustomHTTPServer::Id_PORT_HTTP);
  // What the machine can bear depends on what a connection takes: a thread, or a fiber.
  if (!VOptions.MaxConnectionsGiven) {
    VOptions.Limits.MaxConnections = ConnectionLimitFor(ReadMachineUsage(), VOptions.Fibers);
  }
  if (!VOptions.PerAddressGiven) {
    VOptions.Limits.MaxConnectionsPerAddress = PerAddressLimitFor(VOptions.Limits.MaxConnections);
  }
  return true;
}

// An address as its owners write it: IPv4 dotted, IPv6 in the shortest form (lower case, the
// longest run of zero groups as "::"). Text the system cannot read stays as it is.
std::string AddressText(const String& AIP, TIdIPVersion AIPVersion) {
  const std::string LText = StringToUtf8(AIP);
  const int LFamily = AIPVersion == Id_IPv6 ? AF_INET6 : AF_INET;
  in6_addr LAddress{};
  char LOut[INET6_ADDRSTRLEN];
  if (inet_pton(LFamily, LText.c_str(), &LAddress) != 1 ||
      inet_ntop(LFamily, &LAddress, LOut, sizeof(LOut)) == nullptr) {
    return LText;
  }
  return LOut;
}

// Address and port as in a URL: IPv6 in brackets.
std::string HostPortText(const std::string& AAddress, TIdIPVersion AIPVersion,
                         std::uint16_t APort) {
  const std::string LHost = AIPVersion == Id_IPv6 ? "[" + AAddress + "]" : AAddress;
  return LHost + ":" + std::to_string(APort);
}

// A binding on every local address: no address, or the one that stands for all.
bool IsWildcard(const TIdSocketHandle& ABinding) {
  const std::string LIP = AddressText(ABinding.IP(), ABinding.IPVersion());
  return LIP.empty() || LIP == "::" || LIP == "0.0.0.0";
}

std::string ListeningLine(const TIdSocketHandle& ABinding) {
  std::string LIP = AddressText(ABinding.IP(), ABinding.IPVersion());
  if (LIP.empty()) LIP = ABinding.IPVersion() == Id_IPv6 ? "::" : "0.0.0.0";
  return "listening on " + HostPortText(LIP, ABinding.IPVersion(), ABinding.Port());
}

// Link-local IPv6 addresses need the zone of the other machine's own interface, which only that
// machine knows, so they are no address to tell anyone.
bool IsLinkLocalIPv6(const std::string& AAddress) {
  in6_addr LAddress{};
  return inet_pton(AF_INET6, AAddress.c_str(), &LAddress) == 1 && IN6_IS_ADDR_LINKLOCAL(&LAddress);
}

// One line per local non-loopback address that the listening bindings cover: the addresses at
// which another machine may reach this one.
std::vector<std::string> ReachLines(const TIdSocketHandles& ABindings) {
  TIdStackLocalAddressList LLocal;
  GStack().GetLocalAddressList(LLocal);
  std::vector<std::string> LLines;
  for (int i = 0; i < ABindings.Count(); ++i) {
    const TIdSocketHandle& LBinding = *ABindings.Items(i);
    for (int j = 0; j < LLocal.Count(); ++j) {
      const TIdStackLocalAddress& LAddress = *LLocal.Addresses(j);
      if (LAddress.IPVersion() != LBinding.IPVersion()) continue;
      if (!IsWildcard(LBinding) && LBinding.IP() != LAddress.IPAddress()) continue;
      const std::string LText = AddressText(LAddress.IPAddress(), LAddress.IPVersion());
      if (LAddress.IPVersion() == Id_IPv6 && IsLinkLocalIPv6(LText)) continue;
      const std::string LLine = "open http://" +
                                HostPortText(LText, LAddress.IPVersion(), LBinding.Port()) +
                                "/ from another machine";
      if (std::find(LLines.begin(), LLines.end(), LLine) == LLines.end()) LLines.push_back(LLine);
    }
  }
  if (LLines.empty()) {
    LLines.push_back("no network address besides loopback: only this machine can reach the server");
  }
  return LLines;
}

// The request line as received, quoted for the log: '"', '\\', control characters and what is
// not ASCII become \xHH, so a line always splits the same way.
std::string LogQuoted(const String& AText) {
  static constexpr char LKHex[] = "0123456789ABCDEF";
  std::string LResult;
  for (const char LChar : StringToUtf8(AText)) {
    const auto LByte = static_cast<unsigned char>(LChar);
    if (LByte < 0x20 || LByte >= 0x7F || LByte == '"' || LByte == '\\') {
      LResult += "\\x";
      LResult += LKHex[LByte >> 4];
      LResult += LKHex[LByte & 0x0F];
    } else {
      LResult += static_cast<char>(LByte);
    }
  }
  return LResult;
}

// [16/Dec/2026:19:09:19 +0100]: local time with its offset; English month names whatever the
// locale, as log tools expect. Made once per second on each thread (every request of a busy
// server asks for it).
const std::string& CommonLogTime(std::time_t ATime) {
  static constexpr const char* LKMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t LSecond = -1;
  thread_local std::string LText;
  if (ATime == LSecond) return LText;
  std::tm LLocal{};
  localtime_r(&ATime, &LLocal);
  const long LOffset = LLocal.tm_gmtoff / 60;
  const long LAbsolute = LOffset < 0 ? -LOffset : LOffset;
  char LFormatted[64];
  std::snprintf(LFormatted, sizeof(LFormatted), "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]",
                LLocal.tm_mday, LKMonths[LLocal.tm_mon], LLocal.tm_year + 1900, LLocal.tm_hour,
                LLocal.tm_min, LLocal.tm_sec, LOffset < 0 ? '-' : '+', LAbsolute / 60,
                LAbsolute % 60);
  LText = LFormatted;
  LSecond = ATime;
  return LText;
}

// The body bytes that go out for the response as the handler left it; the request loop adds
// nothing to a body it has not been given.
std::int64_t BodyBytes(const TIdHTTPRequestInfo& ARequest, const TIdHTTPResponseInfo& AResponse) {
  const std::int32_t LStatus = AResponse.ResponseNo();
  if (ARequest.CommandType() == hcHEAD || (LStatus >= 100 && LStatus < 200) || LStatus == 204 ||
      LStatus == 304) {
    return 0;
  }
  if (!AResponse.ContentText().empty()) {
    return BodyEncoding(AResponse.CharSet())->GetByteCount(AResponse.ContentText());
  }
  if (AResponse.ContentStream() != nullptr) return AResponse.ContentStream()->Size();
  return 0;
}

// The local address and port the request reached (the virtual-host prefix HOST:PORT that log
// tools know), then host ident user [time] "request line" status bytes; "-" for what is
// unknown or empty.
// The part of an access line that is the same for every request of a connection: the local
// address and port reached, the peer, the two unknown fields.
std::string CommonLogPrefix(const TIdSocketHandle& ALocal, const String& APeer) {
  const TIdIPVersion LVersion = APeer.find(u':') != String::npos ? Id_IPv6 : Id_IPv4;
  return HostPortText(AddressText(ALocal.IP(), ALocal.IPVersion()), ALocal.IPVersion(),
                      ALocal.Port()) +
         " " + AddressText(APeer, LVersion) + " - - ";
}

std::string CommonLogLine(const std::string& APrefix, const TIdHTTPRequestInfo& ARequest,
                          const TIdHTTPResponseInfo& AResponse, std::time_t ATime) {
  const std::int64_t LBytes = BodyBytes(ARequest, AResponse);
  std::string LLine;
  LLine.reserve(APrefix.size() + 64 + ARequest.RawHTTPCommand().size());
  LLine += APrefix;
  LLine += CommonLogTime(ATime);
  LLine += " \"";
  LLine += LogQuoted(ARequest.RawHTTPCommand());
  LLine += "\" ";
  LLine += std::to_string(AResponse.ResponseNo());
  LLine += ' ';
  LLine += LBytes > 0 ? std::to_string(LBytes) : std::string("-");
  return LLine;
}

// The server with the shared handler for GET, HEAD and POST and an access line after every
// command handler.
class TServeServer : public TLanvexHTTPServer {
 protected:
  friend class lanvex::TComponentLifetime;
  TServeServer(TComponent* AOwner, const TLanvexMessage* AMessage, TLanvexLineQueue* ALog)
      : TLanvexHTTPServer(AOwner), FMessage(AMessage), FLog(ALog) {}
  ~TServeServer() override = default;

  void InitializeDefaults() override {
    TLanvexHTTPServer::InitializeDefaults();
    SetOnCommandGet([this](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* AResponse) {
      AnswerWithMessage(*FMessage, AResponse);
    });
  }
  void HandleCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                        TIdHTTPResponseInfo* AResponse) override {
    TLanvexHTTPServer::HandleCommandGet(AContext, ARequest, AResponse);
    Log(AContext, *ARequest, *AResponse);
  }
  void HandleCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequest,
                          TIdHTTPResponseInfo* AResponse) override {
    TLanvexHTTPServer::HandleCommandOther(AContext, ARequest, AResponse);
    Log(AContext, *ARequest, *AResponse);
  }

 private:
  // The connection's part of its access lines, made with its first line.
  class TLogPrefix : public TIdTaskData {
   public:
    explicit TLogPrefix(std::string AText) : Text(std::move(AText)) {}
    std::string Text;
  };

  void Log(TIdContext* AContext, const TIdHTTPRequestInfo& ARequest,
           const TIdHTTPResponseInfo& AResponse) {
    auto* LPrefix = dynamic_cast<TLogPrefix*>(AContext->Data());
    if (LPrefix == nullptr) {
      const TIdIOHandlerSocket* LSocket = AContext->Connection()->Socket();
      if (LSocket == nullptr || LSocket->Binding() == nullptr) return;
      auto LMade =
          std::make_unique<TLogPrefix>(CommonLogPrefix(*LSocket->Binding(), ARequest.RemoteIP()));
      LPrefix = LMade.get();
      AContext->SetData(std::move(LMade));
    }
    FLog->Push(CommonLogLine(LPrefix->Text, ARequest, AResponse, std::time(nullptr)));
  }

  const TLanvexMessage* FMessage;  // not owned; outlives the server
  TLanvexLineQueue* FLog;          // not owned; outlives the server
};

// This program's own path for a command to paste, quoted for the shell when it needs to be.
std::string OwnPathForShell(const char* AArgv0) {
  char LPath[4096];
  const ssize_t LLength = readlink("/proc/self/exe", LPath, sizeof(LPath) - 1);
  std::string LResult =
      LLength > 0 ? std::string(LPath, static_cast<std::size_t>(LLength)) : std::string(AArgv0);
  if (LResult.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-") ==
      std::string::npos) {
    return LResult;
  }
  std::string LQuoted = "'";
  for (char LChar : LResult)
    LQuoted += LChar == '\'' ? std::string("'\\''") : std::string(1, LChar);
  return LQuoted + "'";
}

// The one line after a refused low port: the two ways out.
std::string LowPortHint(const char* AArgv0) {
  return "lanvex-serve: to use ports below 1024 as an ordinary user, run once: sudo setcap "
         "cap_net_bind_service=+ep " +
         OwnPathForShell(AArgv0) + " (or choose a port from 1024 up, e.g. --port 8080)";
}

// Binds every port on IPv4 and, where the system has it, IPv6, and activates the server. A
// port 0 lets the system choose; its IPv6 binding is made to ask for the port its IPv4 binding
// got, so that one port reaches both. VFailedPort is the port of the binding being bound when
// the activation failed.
void Activate(TServeServer& AServer, const std::vector<std::uint16_t>& APorts,
              std::uint16_t& VFailedPort) {
  const bool LIPv6 = GStack().SupportsIPv6();
  // The port each binding was asked for, by index, and the index of the one being bound.
  std::vector<std::uint16_t> LAsked;
  int LBinding = -1;
  AServer.SetOnBeforeBind([&](TIdSocketHandle* AHandle) {
    const TIdSocketHandles& LBindings = *AServer.Bindings();
    for (int i = 0; i < LBindings.Count(); ++i) {
      if (LBindings.Items(i) != AHandle) continue;
      LBinding = i;
      // The IPv6 twin of a port-0 binding: its IPv4 binding comes right before it.
      if (i > 0 && AHandle->IPVersion() == Id_IPv6 && AHandle->Port() == 0 &&
          LBindings.Items(i - 1)->IPVersion() == Id_IPv4) {
        AHandle->SetPort(LBindings.Items(i - 1)->Port());
      }
    }
    VFailedPort = AHandle->Port();
  });
  for (int LAttempt = 1;; ++LAttempt) {
    // A new attempt starts every port 0 from 0 again.
    AServer.Bindings()->Clear();
    LAsked.clear();
    for (const std::uint16_t LPort : APorts) {
      for (const TIdIPVersion LVersion : {Id_IPv4, Id_IPv6}) {
        if (LVersion == Id_IPv6 && !LIPv6) continue;
        TIdSocketHandle* LNew = AServer.Bindings()->Add();
        LNew->SetIPVersion(LVersion);
        LNew->SetPort(LPort);
        LAsked.push_back(LPort);
      }
    }
    try {
      AServer.SetActive(true);
      return;
    } catch (const EIdCouldNotBindSocket&) {
      // Only a port the system chose may be held on IPv6 by another program: then a new pair.
      const bool LChosen = LBinding >= 0 && static_cast<std::size_t>(LBinding) < LAsked.size() &&
                           LAsked[static_cast<std::size_t>(LBinding)] == 0;
      if (!LChosen || LAttempt == Id_SamePortAttempts) throw;
    }
  }
}

// Set on every listening socket before it listens (the system keeps it per socket).
void DeferAccept(TServeServer& AServer, std::int32_t ASeconds) {
  AServer.SetOnAfterBind([&AServer, ASeconds](TComponent*) {
    for (int i = 0; i < AServer.Bindings()->Count(); ++i) {
      AServer.Bindings()->Items(i)->SetSockOpt(IPPROTO_TCP, TCP_DEFER_ACCEPT, ASeconds);
    }
  });
}

// The open-files limit after raising the soft limit to the hard one at start: each connection
// takes a descriptor, and the usual soft limit of 1024 would hold the connection limit far
// below what the machine can bear.
struct TDescriptorLimit {
  std::uint64_t Limit = 0;   // the soft limit now; 0: without limit
  std::uint64_t Before = 0;  // the soft limit found
  std::string Failure;       // why it could not be raised, if it could not
};

TDescriptorLimit RaiseDescriptorLimit() {
  TDescriptorLimit LResult;
  rlimit LLimit{};
  if (getrlimit(RLIMIT_NOFILE, &LLimit) != 0) {
    LResult.Failure = std::strerror(errno);
    return LResult;
  }
  LResult.Before = LResult.Limit = LLimit.rlim_cur == RLIM_INFINITY ? 0 : LLimit.rlim_cur;
  rlim_t LTarget = LLimit.rlim_max;
  if (LTarget == RLIM_INFINITY) {
    // The kernel refuses more than fs.nr_open descriptors whatever the hard limit says.
    std::ifstream LNrOpen("/proc/sys/fs/nr_open");
    unsigned long long LMax = 0;
    if (!(LNrOpen >> LMax)) return LResult;
    LTarget = static_cast<rlim_t>(LMax);
  }
  if (LLimit.rlim_cur != RLIM_INFINITY && LLimit.rlim_cur >= LTarget) return LResult;
  LLimit.rlim_cur = LTarget;
  if (setrlimit(RLIMIT_NOFILE, &LLimit) != 0) {
    LResult.Failure = std::strerror(errno);
    return LResult;
  }
  LResult.Limit = LTarget;
  return LResult;
}

std::string DescriptorLimitLine(const TDescriptorLimit& ALimit) {
  std::string LLine =
      "descriptor limit " + (ALimit.Limit > 0 ? std::to_string(ALimit.Limit) : std::string("none"));
  if (!ALimit.Failure.empty()) {
    LLine += " (could not raise it: " + ALimit.Failure + ")";
  } else if (ALimit.Limit != ALimit.Before) {
    LLine += " (raised from " + std::to_string(ALimit.Before) + ")";
  }
  return LLine;
}

std::string LimitText(int ALimit) {
  return ALimit > 0 ? std::to_string(ALimit) : std::string("none");
}

int Serve(const TServeOptions& AOptions, const TDescriptorLimit& ADescriptors,
          const sigset_t& AStopSignals, const char* AArgv0) {
  TLanvexLineQueue LLog(STDOUT_FILENO, STDERR_FILENO, [](std::uint64_t ACount, bool AGone) {
    return AGone ? std::string(
                       "lanvex-serve: standard output failed: access lines are no "
                       "longer written")
                 : "lanvex-serve: " + std::to_string(ACount) +
                       " access lines were dropped: standard output did not take them in time";
  });
  const TLanvexMessage LMessage(AOptions.Text);
  TComponentPtr<TServeServer> LServer(CreateComponent<TServeServer>(nullptr, &LMessage, &LLog));
  LServer->SetKeepAlive(AOptions.KeepAlive);
  LServer->SetListenQueue(AOptions.ListenQueue);
  LServer->ApplyLimits(AOptions.Limits);
  if (AOptions.DeferAcceptSeconds > 0) DeferAccept(*LServer, AOptions.DeferAcceptSeconds);
  if (AOptions.Fibers) {
    auto* LScheduler = CreateComponent<TIdSchedulerOfFiber>(LServer.get());
    LScheduler->SetName(u"Fibers");
    LServer->SetScheduler(LScheduler);
  }
  std::uint16_t LFailedPort = 0;
  try {
    Activate(*LServer, AOptions.Ports, LFailedPort);
  } catch (const Exception& E) {
    LLog.Stop(0);
    std::fprintf(stderr, "lanvex-serve: %s\n", E.what());
    if (E.Message() == RSCouldNotBindPermission) {
      std::fprintf(stderr, "%s\n", LowPortHint(AArgv0).c_str());
    } else if (dynamic_cast<const EIdCouldNotBindSocket*>(&E) != nullptr && LFailedPort != 0) {
      std::fprintf(stderr, "lanvex-serve: %s\n", PortHolderLine(LFailedPort).c_str());
    }
    return Id_ExitBindFailure;
  }
  LLog.Push(DescriptorLimitLine(ADescriptors));
  LLog.Push("connection limit " + LimitText(AOptions.Limits.MaxConnections));
  LLog.Push("connection limit per address " + LimitText(AOptions.Limits.MaxConnectionsPerAddress));
  for (int i = 0; i < LServer->Bindings()->Count(); ++i) {
    LLog.Push(ListeningLine(*LServer->Bindings()->Items(i)));
  }
  for (const std::string& LLine : ReachLines(*LServer->Bindings())) LLog.Push(LLine);

  int LSignal = 0;
  while (sigwait(&AStopSignals, &LSignal) != 0) {
  }
  LServer->SetActive(false);
  LServer.reset();
  const std::size_t LLost = LLog.Stop(Id_LogDrainMs);
  if (LLost > 0) {
    std::fprintf(stderr,
                 "lanvex-serve: %zu access lines were not written: standard output did not "
                 "take them\n",
                 LLost);
  }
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

  // Before the connection limit is worked out from it.
  const lanvex::TDescriptorLimit LDescriptors = lanvex::RaiseDescriptorLimit();
  lanvex::TServeOptions LOptions;
  std::string LError;
  if (!lanvex::ParseOptions(argc, argv, LOptions, LError)) {
    std::fprintf(stderr, "lanvex-serve: %s\n%s%s", LError.c_str(), lanvex::Id_Usage,
                 lanvex::Id_TryHelp);
    return lanvex::Id_ExitUsage;
  }
  if (LOptions.Help) {
    std::fputs(lanvex::Id_Usage, stdout);
    std::fputs(lanvex::Id_Help, stdout);
    return 0;
  }
  if (LOptions.Version) {
    std::puts("lanvex-serve " LANVEX_VERSION);
    return 0;
  }
  try {
    return lanvex::Serve(LOptions, LDescriptors, LStopSignals, argv[0]);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "lanvex-serve: %s\n", E.what());
    return 1;
  }
}
