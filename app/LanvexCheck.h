// lanvex-check, the other end of a port check: for every address a name resolves to, connect
// with the library's own client side (a TIdTCPConnection over a TIdIOHandlerStack, the
// stack's connect with a time-out), send one GET and say in one plain line what happened:
// Lanvex answered (with the text expected or not), another server answered, the connection was
// refused, the network rejected it (with the ICMP kind), nothing answered, or something that
// does not speak HTTP did. Every wait ends by the time-out, whatever the peer does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/IdGlobal.h"

namespace lanvex {

// The outcomes, each with its exit status (see ExitCodeOf).
enum class TCheckOutcome {
  Lanvex,       // Lanvex answered, with the expected text when one was given
  WrongText,    // Lanvex answered with another text than the one expected
  Refused,      // the connection was reset (nothing listens, or a firewall resets)
  Rejected,     // an ICMP unreachable came back, or this machine has no way there
  Dropped,      // no answer to the connection request within the time-out
  OtherServer,  // an HTTP server answered, but not as Lanvex does
  NoHttp,       // connected, but no HTTP answer: silent, closed early, or another protocol
  Unresolved,   // the name gave no address
  Failed,       // the check could not be made on this machine
  PlainHttp,    // https: the port answers plain HTTP, not TLS
  TlsFailed,    // https: connected, but no TLS session (refused, no answer, closed)
};

// 0 Lanvex, 1 wrong text, 3 refused, 4 rejected, 5 dropped, 6 another server, 7 no HTTP
// answer, 8 name not resolved, 9 the check failed here, 10 plain HTTP where TLS was asked for,
// 11 the TLS handshake failed (2 is the usage error of the program).
int ExitCodeOf(TCheckOutcome AOutcome);
// The outcome's name in JSON: "lanvex", "wrong-text", "refused", "rejected", "dropped",
// "other-server", "no-http", "unresolved", "failed", "plain-http", "tls-failed".
const char* OutcomeName(TCheckOutcome AOutcome);

inline constexpr std::uint16_t Id_CheckDefaultPort = 80;
inline constexpr std::uint16_t Id_CheckDefaultTLSPort = 443;
inline constexpr int Id_CheckDefaultTimeoutMs = 5000;

struct TCheckTarget {
  std::string Text;  // as given
  std::string Host;  // a name or an address, IPv6 without brackets
  std::uint16_t Port = Id_CheckDefaultPort;
  std::string Path = "/";
  bool TLS = false;  // https://
};

// HOST, HOST:PORT, [IPv6]:PORT, a bare IPv6 address, http://HOST[:PORT][/PATH] or
// https://HOST[:PORT][/PATH] (port 443 unless given). False with VError for anything else
// (another scheme, a port outside 1..65535, a path with blanks).
bool ParseCheckTarget(std::string_view AText, TCheckTarget& VTarget, std::string& VError);

struct TCheckAddress {
  std::string Address;  // numeric, IPv6 compressed
  TIdIPVersion Version = Id_IPv4;
};

// Every IPv4 and IPv6 address of AHost, in the resolver's order, each once; within ATimeoutMs
// (the lookup runs on a thread of its own, which is left to finish alone when it takes
// longer). False with VError when there is none or time ran out.
bool ResolveCheckHost(const std::string& AHost, int ATimeoutMs,
                      std::vector<TCheckAddress>& VAddresses, std::string& VError);

struct TCheckOptions {
  std::optional<std::string> Text;  // the text Lanvex should answer (UTF-8)
  int TimeoutMs = Id_CheckDefaultTimeoutMs;
  std::string CACertFile;  // https: PEM certificates trusted besides the system's
};

struct TCheckResult {
  TCheckTarget Target;
  TCheckAddress Address;  // empty for an unresolved name
  TCheckOutcome Outcome = TCheckOutcome::Failed;
  std::int64_t Ms = 0;  // from the connection request to the answer or the failure
  int Status = 0;       // the HTTP status, when there was one
  std::string Reason;   // its reason text
  std::string Server;   // the Server header, empty when there is none
  std::string Via;      // the Via header: a proxy on the way
  std::string Text;     // Lanvex's text, as UTF-8
  std::string Kind;     // Rejected: "host unreachable", "administratively prohibited", ...
  std::string From;     // Rejected: who sent the ICMP message; empty: this machine
  std::string Detail;   // what else explains the outcome (the start of a foreign answer, ...)
  // https, once the handshake succeeded (TLSVersion not empty):
  std::string TLSVersion;       // "TLSv1.3"
  std::string CertSubject;      // "CN=host"
  std::string CertFingerprint;  // SHA-256, colon-separated hex
  bool Trusted = false;         // verified against the system's trust store and --cacert
  std::string Untrusted;        // why not: "self-signed", "expired on ...", "name mismatch ..."
};

// Connects to one address of ATarget and reads the answer, all within AOptions.TimeoutMs.
// Never raises.
TCheckResult CheckAddress(const TCheckTarget& ATarget, const TCheckAddress& AAddress,
                          const TCheckOptions& AOptions);
// The result of a name that did not resolve.
TCheckResult UnresolvedResult(const TCheckTarget& ATarget, const std::string& AError);

// The plain line of a result, e.g. "example.org:80 (192.0.2.10): reachable: Lanvex answered
// "Success!" in 12 ms".
std::string ResultLine(const TCheckResult& AResult, const TCheckOptions& AOptions);
// The same as one JSON object on one line.
std::string ResultJson(const TCheckResult& AResult, const TCheckOptions& AOptions);

}  // namespace lanvex
