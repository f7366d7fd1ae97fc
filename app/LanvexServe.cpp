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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/LanvexEscape.h"
#include "app/LanvexHandler.h"
#include "app/LanvexLimits.h"
#include "app/LanvexLineQueue.h"
#include "app/LanvexPortHolder.h"
#include "io/IdSSLOpenSSL.h"
#include "io/IdX509.h"
#include "platform/Sync.h"
#include "tcp/IdSchedulerOfFiber.h"

namespace lanvex {
namespace {

// A port that cannot be bound, or a certificate or key that cannot be used or written.
constexpr int Id_ExitStartFailure = 1;
constexpr int Id_ExitUsage = 2;
constexpr long Id_MaxPort = 65535;
// With --port 0 the IPv6 binding asks for the port the IPv4 one got; another program may hold
// it on IPv6 already, and then a new pair of ports is tried, this many times at most.
constexpr int Id_SamePortAttempts = 8;
// Deferred accept: a connection is handed over once its client has sent data, or after this
// many seconds of silence. Longer than an hour only keeps silent clients in the handshake queue.
constexpr std::int32_t Id_DefaultDeferAcceptSeconds = 1;
constexpr std::int32_t Id_MaxDeferAcceptSeconds = 3600;
// Ports of one run, plain and TLS together: each is bound on IPv4 and IPv6 with a listening thread
// each, so 64 ports are 128 listening sockets and threads, which a range typed by mistake cannot
// exceed.
constexpr std::size_t Id_MaxPorts = 64;
// How long a stop waits for the access lines still queued to be written: enough for a reader
// that is merely slow, and a stop with a reader that never comes still ends promptly.
constexpr int Id_LogDrainMs = 2000;
// A passphrase file holds one line; anything longer is not a passphrase file.
constexpr std::size_t Id_MaxPassphraseSize = 4096;

constexpr char Id_Usage[] = "Usage: lanvex-serve [OPTION]...\n";
constexpr char Id_TryHelp[] = "Try 'lanvex-serve --help' for more information.\n";
constexpr char Id_Help[] =
    "Runs the Lanvex HTTP server without a window: every GET, HEAD and POST is answered with\n"
    "status 200 and the message text, every other method with status 200 and no body.\n"
    "\n"
    "  -p, --port N       TCP port on every local IPv4 and IPv6 address (default 80 unless\n"
    "                     --tls-port is given; 0 lets the system choose one port for both;\n"
    "                     ports below 1024 need root or the capability\n"
    "                     cap_net_bind_service); repeat it, or give a range such as\n"
    "                     8000-8010, to serve several ports at once, at most 64\n"
    "      --tls-port N   TCP port on every local IPv4 and IPv6 address that is reached with\n"
    "                     TLS (https://); repeatable and given as --port is, counted in the\n"
    "                     same 64 ports; a port is either plain or TLS. With only --tls-port,\n"
    "                     no plain port is served\n"
    "      --cert FILE    the certificate for the TLS ports (PEM, then its chain); without\n"
    "                     it a certificate is made at start, in memory: ECDSA P-256, for the\n"
    "                     host name, localhost and every local address, valid 3 days; its\n"
    "                     SHA-256 fingerprint is printed to compare with what a browser shows\n"
    "      --key FILE     the private key of --cert (PEM; default: in the --cert file)\n"
    "      --key-passphrase-file FILE\n"
    "                     the passphrase of an encrypted --key, the first line of FILE\n"
    "      --write-cert FILE\n"
    "                     write the certificate served on the TLS ports to FILE (PEM), for\n"
    "                     clients that are to trust it\n"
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
    "TLS ports accept TLS 1.2 and 1.3 with OpenSSL's default secure ciphers, ALPN http/1.1,\n"
    "no renegotiation, no compression, and session tickets whose keys live in memory and\n"
    "change every hour. A TLS handshake counts against --header-timeout. A client that\n"
    "speaks plain HTTP to a TLS port, or TLS to a plain one, is closed without an answer.\n"
    "\n"
    "Raises its limit of open files to the hard limit and prints the limit it got, then the\n"
    "connection limits, with TLS ports a line with the certificate and one with its SHA-256\n"
    "fingerprint, one line per listening address with its port (\"(TLS)\" after a TLS\n"
    "one), one line per address of this machine that another machine may open, then one\n"
    "access line per request answered by the handler: the local address and port reached\n"
    "(the port tells TLS from plain), then the Common Log Format. Access lines wait in a queue of "
    "1 MiB; when standard output does not take them\n"
    "fast enough, new ones are dropped and a line on standard error says how many. A stop\n"
    "writes out the queue, waiting at most 2 seconds for standard output.\n"
    "\n"
    "Stops on SIGINT or SIGTERM and exits 0; exits 1 when a port cannot be bound (nothing is\n"
    "left listening then; for a port in use, a second line names the program that holds it)\n"
    "or when the certificate or key cannot be read, do not match, or the passphrase is wrong\n"
    "(the line names the file and the reason), 2 on a usage error.\n";

struct TServeOptions {
  // In the order given, each once; 80 when neither these nor TLS ports are given.
  std::vector<std::uint16_t> Ports;
  // Served with TLS; none of them among Ports, except 0 (each 0 gets a port of its own).
  std::vector<std::uint16_t> TLSPorts;
  std::string CertFile;
  std::string KeyFile;
  std::string KeyPassphraseFile;
  std::string WriteCertFile;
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
// there already; false for anything else or beyond Id_MaxPorts ports in all, AOtherCount being
// the ports of the other kind (plain or TLS) given so far.
bool AddPorts(std::string_view AText, std::vector<std::uint16_t>& VPorts, std::size_t AOtherCount) {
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
    if (VPorts.size() + AOtherCount >= Id_MaxPorts) return false;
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
     [](const char* AValue, TServeOptions& VOptions) {
       return AddPorts(AValue, VOptions.Ports, VOptions.TLSPorts.size());
     }},
    {"tls-port", 0, true,
     "--tls-port needs a number from 0 to 65535 or a range such as 8443-8450, at most 64 ports "
     "in all with --port",
     [](const char* AValue, TServeOptions& VOptions) {
       return AddPorts(AValue, VOptions.TLSPorts, VOptions.Ports.size());
     }},
    {"cert", 0, true, "--cert needs a file name",
     [](const char* AValue, TServeOptions& VOptions) {
       VOptions.CertFile = AValue;
       return !VOptions.CertFile.empty();
     }},
    {"key", 0, true, "--key needs a file name",
     [](const char* AValue, TServeOptions& VOptions) {
       VOptions.KeyFile = AValue;
       return !VOptions.KeyFile.empty();
     }},
    {"key-passphrase-file", 0, true, "--key-passphrase-file needs a file name",
     [](const char* AValue, TServeOptions& VOptions) {
       VOptions.KeyPassphraseFile = AValue;
       return !VOptions.KeyPassphraseFile.empty();
     }},
    {"write-cert", 0, true, "--write-cert needs a file name",
     [](const char* AValue, TServeOptions& VOptions) {
       VOptions.WriteCertFile = AValue;
       return !VOptions.WriteCertFile.empty();
     }},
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
  for (const std::uint16_t LPort : VOptions.TLSPorts) {
    if (LPort != 0 &&
        std::find(VOptions.Ports.begin(), VOptions.Ports.end(), LPort) != VOptions.Ports.end()) {
      VError = "port " + std::to_string(LPort) + " is given to both --port and --tls-port";
      return false;
    }
  }
  if (VOptions.TLSPorts.empty()) {
    const char* LTLSOnly = !VOptions.CertFile.empty()            ? "--cert"
                           : !VOptions.KeyFile.empty()           ? "--key"
                           : !VOptions.KeyPassphraseFile.empty() ? "--key-passphrase-file"
                           : !VOptions.WriteCertFile.empty()     ? "--write-cert"
                                                                 : nullptr;
    if (LTLSOnly != nullptr) {
      VError = std::string(LTLSOnly) + " needs --tls-port";
      return false;
    }
  }
  if (VOptions.CertFile.empty() &&
      (!VOptions.KeyFile.empty() || !VOptions.KeyPassphraseFile.empty())) {
    VError =
        !VOptions.KeyFile.empty() ? "--key needs --cert" : "--key-passphrase-file needs --cert";
    return false;
  }
  if (VOptions.Ports.empty() && VOptions.TLSPorts.empty()) {
    VOptions.Ports.push_back(TIdCustomHTTPServer::Id_PORT_HTTP);
  }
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
  std::string LText = StringToUtf8(AIP);  // not const: returned, it moves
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

// Which local ports are served with TLS. Filled while the server binds, before any port
// listens, and read by every connection as it starts.
class TTLSPortSet {
 public:
  void Set(std::vector<std::uint16_t> APorts) {
    TMutexGuard LGuard(FLock);
    FPorts = std::move(APorts);
  }
  bool Contains(std::uint16_t APort) const {
    TMutexGuard LGuard(FLock);
    return std::find(FPorts.begin(), FPorts.end(), APort) != FPorts.end();
  }

 private:
  mutable TMutex FLock;
  std::vector<std::uint16_t> FPorts GUARDED_BY(FLock);
};

std::string ListeningLine(const TIdSocketHandle& ABinding, bool ATLS) {
  std::string LIP = AddressText(ABinding.IP(), ABinding.IPVersion());
  if (LIP.empty()) LIP = ABinding.IPVersion() == Id_IPv6 ? "::" : "0.0.0.0";
  return "listening on " + HostPortText(LIP, ABinding.IPVersion(), ABinding.Port()) +
         (ATLS ? " (TLS)" : "");
}

// Link-local IPv6 addresses need the zone of the other machine's own interface, which only that
// machine knows, so they are no address to tell anyone.
bool IsLinkLocalIPv6(const std::string& AAddress) {
  in6_addr LAddress{};
  return inet_pton(AF_INET6, AAddress.c_str(), &LAddress) == 1 && IN6_IS_ADDR_LINKLOCAL(&LAddress);
}

// One line per local non-loopback address that the listening bindings cover: the addresses at
// which another machine may reach this one.
std::vector<std::string> ReachLines(const TIdSocketHandles& ABindings, const TTLSPortSet& ATLS) {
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
      const std::string LLine =
          (ATLS.Contains(LBinding.Port()) ? "open https://" : "open http://") +
          HostPortText(LText, LAddress.IPVersion(), LBinding.Port()) + "/ from another machine";
      if (std::find(LLines.begin(), LLines.end(), LLine) == LLines.end()) LLines.push_back(LLine);
    }
  }
  if (LLines.empty()) {
    LLines.push_back("no network address besides loopback: only this machine can reach the server");
  }
  return LLines;
}

// Appends the request line as received, quoted for the log (see EscapedForLine). A line of
// printable ASCII, nearly every one, is copied as it is, without the UTF-8 text made first.
void AppendLogQuoted(std::string& VLine, const String& AText) {
  const bool LPlain = std::all_of(AText.begin(), AText.end(), [](Char AChar) {
    return AChar >= 0x20 && AChar < 0x7F && AChar != u'"' && AChar != u'\\';
  });
  if (!LPlain) {
    VLine += EscapedForLine(StringToUtf8(AText));
    return;
  }
  for (const Char LChar : AText) VLine += static_cast<char>(LChar);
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
  AppendLogQuoted(LLine, ARequest.RawHTTPCommand());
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

// Binds every port (plain ones, then TLS ones) on IPv4 and, where the system has it, IPv6, and
// activates the server. A port 0 lets the system choose; its IPv6 binding is made to ask for
// the port its IPv4 binding got, so that one port reaches both. Once bound, and before any
// port listens, VTLS gets the ports of the TLS bindings and each listening socket defers
// accepting by ADeferAcceptSeconds (0: not). VFailedPort is the port of the binding being
// bound when the activation failed.
void Activate(TServeServer& AServer, const TServeOptions& AOptions, TTLSPortSet& VTLS,
              std::uint16_t& VFailedPort) {
  const bool LIPv6 = GStack().SupportsIPv6();
  // The port each binding was asked for, by index, whether it is TLS, and the index of the one
  // being bound.
  std::vector<std::uint16_t> LAsked;
  std::vector<bool> LIsTLS;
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
  const std::int32_t LDeferSeconds = AOptions.DeferAcceptSeconds;
  AServer.SetOnAfterBind([&AServer, &LIsTLS, &VTLS, LDeferSeconds](TComponent*) {
    std::vector<std::uint16_t> LTLSPorts;
    for (int i = 0; i < AServer.Bindings()->Count(); ++i) {
      TIdSocketHandle* LHandle = AServer.Bindings()->Items(i);
      if (LDeferSeconds > 0) LHandle->SetSockOpt(IPPROTO_TCP, TCP_DEFER_ACCEPT, LDeferSeconds);
      if (LIsTLS[static_cast<std::size_t>(i)]) LTLSPorts.push_back(LHandle->Port());
    }
    VTLS.Set(std::move(LTLSPorts));
  });
  for (int LAttempt = 1;; ++LAttempt) {
    // A new attempt starts every port 0 from 0 again.
    AServer.Bindings()->Clear();
    LAsked.clear();
    LIsTLS.clear();
    for (const bool LTLS : {false, true}) {
      for (const std::uint16_t LPort : LTLS ? AOptions.TLSPorts : AOptions.Ports) {
        for (const TIdIPVersion LVersion : {Id_IPv4, Id_IPv6}) {
          if (LVersion == Id_IPv6 && !LIPv6) continue;
          TIdSocketHandle* LNew = AServer.Bindings()->Add();
          LNew->SetIPVersion(LVersion);
          LNew->SetPort(LPort);
          LAsked.push_back(LPort);
          LIsTLS.push_back(LTLS);
        }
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

// The names a certificate made at start is for: the host name, localhost, and every address
// of this machine with the loopback ones (a link-local IPv6 address carries no zone there).
void LocalNames(std::vector<String>& VDNSNames, std::vector<String>& VAddresses) {
  const String LHost = GStack().HostName();
  if (!LHost.empty()) VDNSNames.push_back(LHost);
  if (LHost != u"localhost") VDNSNames.push_back(u"localhost");
  VAddresses = {u"127.0.0.1"};
  if (GStack().SupportsIPv6()) VAddresses.push_back(u"::1");
  TIdStackLocalAddressList LLocal;
  GStack().GetLocalAddressList(LLocal);
  for (int i = 0; i < LLocal.Count(); ++i) {
    const TIdStackLocalAddress& LAddress = *LLocal.Addresses(i);
    std::string LText = StringToUtf8(LAddress.IPAddress());
    LText = LText.substr(0, LText.find('%'));
    in6_addr LBytes{};
    if (inet_pton(LAddress.IPVersion() == Id_IPv6 ? AF_INET6 : AF_INET, LText.c_str(), &LBytes) !=
        1) {
      continue;
    }
    const String LValue = Utf8ToString(LText);
    if (std::find(VAddresses.begin(), VAddresses.end(), LValue) == VAddresses.end()) {
      VAddresses.push_back(LValue);
    }
  }
}

// The first line of AFile, without its line end. Raises EIdOSSLCertificateError naming the file.
String ReadPassphrase(const std::string& AFile) {
  std::ifstream LFile(AFile, std::ios::binary);
  std::string LReason;
  std::string LLine;
  if (!LFile) {
    LReason = std::strerror(errno);
  } else {
    // Never more than a line's worth, whatever the file is.
    for (char LChar = 0;
         LLine.size() <= Id_MaxPassphraseSize && LFile.get(LChar) && LChar != '\n';) {
      LLine += LChar;
    }
    if (LLine.empty() || LLine.size() > Id_MaxPassphraseSize) LReason = "no passphrase line in it";
  }
  if (!LReason.empty()) {
    throw EIdOSSLCertificateError(Format(
        RSOSSLCouldNotReadFile, {u"passphrase", Utf8ToString(AFile), Utf8ToString(LReason)}));
  }
  if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
  return Utf8ToString(LLine);
}

// The certificate of the TLS ports: read from --cert/--key, or made now. Raises
// EIdOSSLCertificateError naming the file and the reason.
TIdX509 ServedCertificate(const TServeOptions& AOptions) {
  if (AOptions.CertFile.empty()) {
    std::vector<String> LDNSNames;
    std::vector<String> LAddresses;
    LocalNames(LDNSNames, LAddresses);
    return TIdX509::MakeSelfSigned(LDNSNames, LAddresses);
  }
  TIdSSLGetPasswordEvent LOnPassword;
  if (!AOptions.KeyPassphraseFile.empty()) {
    const String LPassphrase = ReadPassphrase(AOptions.KeyPassphraseFile);
    LOnPassword = [LPassphrase](String& VPassword) { VPassword = LPassphrase; };
  }
  return TIdX509::LoadFromFiles(Utf8ToString(AOptions.CertFile), Utf8ToString(AOptions.KeyFile),
                                LOnPassword);
}

// "2026-12-20 10:00 UTC"
std::string UTCText(TDateTime ATime) {
  const auto LSeconds = static_cast<std::time_t>(
      std::llround((ATime - 25569.0) * 86400.0));  // days since 1899-12-30 to the Unix epoch
  std::tm LTime{};
  gmtime_r(&LSeconds, &LTime);
  char LText[32];
  std::strftime(LText, sizeof(LText), "%Y-%m-%d %H:%M UTC", &LTime);
  return LText;
}

// Two lines: where the certificate comes from with what it is for and until when, then its
// SHA-256 fingerprint alone, as browsers show it, to compare with theirs.
std::vector<std::string> CertificateLines(const TServeOptions& AOptions,
                                          const TIdX509& ACertificate) {
  std::string LNames;
  for (const String& LName : ACertificate.SubjectAltNames()) {
    std::string LText = StringToUtf8(LName);
    LText = LText.substr(LText.find(':') + 1);
    LNames += (LNames.empty() ? "" : ", ") + LText;
  }
  const std::string LSource = AOptions.CertFile.empty()
                                  ? std::string("TLS certificate made at start (self-signed)")
                                  : "TLS certificate from " + AOptions.CertFile + " (" +
                                        StringToUtf8(ACertificate.Subject()) + ")";
  return {LSource + (LNames.empty() ? std::string() : " for " + LNames) + ", valid until " +
              UTCText(ACertificate.NotAfter()),
          "TLS certificate SHA-256 fingerprint " + StringToUtf8(ACertificate.FingerprintSHA256())};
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
  // Before the server, whose events read it.
  TTLSPortSet LTLSPorts;
  TComponentPtr<TServeServer> LServer(CreateComponent<TServeServer>(nullptr, &LMessage, &LLog));
  LServer->SetKeepAlive(AOptions.KeepAlive);
  LServer->SetListenQueue(AOptions.ListenQueue);
  LServer->ApplyLimits(AOptions.Limits);
  std::vector<std::string> LCertificateLines;
  if (!AOptions.TLSPorts.empty()) {
    try {
      const TIdX509 LCertificate = ServedCertificate(AOptions);
      if (!AOptions.WriteCertFile.empty()) {
        LCertificate.SaveToFile(Utf8ToString(AOptions.WriteCertFile));
      }
      auto* LIOHandler = CreateComponent<TIdServerIOHandlerSSLOpenSSL>(LServer.get());
      LIOHandler->SSLOptions().SetCertificate(LCertificate);
      LServer->SetIOHandler(LIOHandler);
      LCertificateLines = CertificateLines(AOptions, LCertificate);
    } catch (const Exception& E) {
      LLog.Stop(0);
      std::fprintf(stderr, "lanvex-serve: %s\n", E.what());
      return Id_ExitStartFailure;
    }
    // Every connection gets a TLS-capable handler; only the TLS ports switch it on.
    LServer->SetOnQuerySSLPort(
        [&LTLSPorts](std::uint16_t APort, bool& VUseSSL) { VUseSSL = LTLSPorts.Contains(APort); });
  }
  if (AOptions.Fibers) {
    auto* LScheduler = CreateComponent<TIdSchedulerOfFiber>(LServer.get());
    LScheduler->SetName(u"Fibers");
    LServer->SetScheduler(LScheduler);
  }
  std::uint16_t LFailedPort = 0;
  try {
    Activate(*LServer, AOptions, LTLSPorts, LFailedPort);
  } catch (const Exception& E) {
    LLog.Stop(0);
    std::fprintf(stderr, "lanvex-serve: %s\n", E.what());
    if (E.Message() == RSCouldNotBindPermission) {
      std::fprintf(stderr, "%s\n", LowPortHint(AArgv0).c_str());
    } else if (dynamic_cast<const EIdCouldNotBindSocket*>(&E) != nullptr && LFailedPort != 0) {
      std::fprintf(stderr, "lanvex-serve: %s\n", PortHolderLine(LFailedPort).c_str());
    }
    return Id_ExitStartFailure;
  }
  LLog.Push(DescriptorLimitLine(ADescriptors));
  LLog.Push("connection limit " + LimitText(AOptions.Limits.MaxConnections));
  LLog.Push("connection limit per address " + LimitText(AOptions.Limits.MaxConnectionsPerAddress));
  for (const std::string& LLine : LCertificateLines) LLog.Push(LLine);
  for (int i = 0; i < LServer->Bindings()->Count(); ++i) {
    const TIdSocketHandle& LBinding = *LServer->Bindings()->Items(i);
    LLog.Push(ListeningLine(LBinding, LTLSPorts.Contains(LBinding.Port())));
  }
  for (const std::string& LLine : ReachLines(*LServer->Bindings(), LTLSPorts)) LLog.Push(LLine);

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
