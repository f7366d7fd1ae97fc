#include "app/LanvexCheck.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "app/LanvexEscape.h"
#include "http/IdCustomHTTPServerResponse.h"
#include "io/IdIOHandlerStack.h"
#include "io/IdSSLOpenSSL.h"
#include "platform/Sync.h"
#include "tcp/IdTCPConnection.h"

namespace lanvex {

namespace {

// An answer's status line and header lines may not be longer than this each, nor together,
// nor more in number; beyond that it is no HTTP answer that ends.
constexpr std::int32_t Id_MaxHeaderLine = 16 * 1024;
// The status line counts toward this total, so the status line and all header lines together may
// not pass 64 KiB.
constexpr std::size_t Id_MaxHeaderBytes = std::size_t{64} * 1024;
// Run tests this when the loop count reaches it, so up to 256 header lines are accepted and the
// 257th ends the check.
constexpr int Id_MaxHeaderLines = 256;
// A Lanvex text is the message of a window's line or of a command line: an answer larger than
// this is not one, and is not read.
constexpr std::int64_t Id_MaxLanvexBody = std::int64_t{1024} * 1024;
// How much of a foreign answer a line quotes.
constexpr std::size_t Id_QuotedLength = 60;
// What Lanvex sends: no Server header, and this content type (blanks left out, any case).
constexpr char Id_LanvexContentType[] = "text/html;charset=iso-8859-1";
// The body is decoded with this charset, the one named in the expected content type.
constexpr char16_t Id_LanvexCharset[] = u"ISO-8859-1";

using TClock = std::chrono::steady_clock;

// ASCII lowercasing byte by byte; going through unsigned char keeps std::tolower defined for bytes
// from 0x80 up.
std::string Lower(std::string AText) {
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char AChar) { return static_cast<char>(std::tolower(AChar)); });
  return AText;
}

// Only spaces and tabs are trimmed, at both ends; a text made only of them gives an empty string,
// e.g. "  a b\t" gives "a b".
std::string TrimBlanks(const std::string& AText) {
  const std::size_t LFirst = AText.find_first_not_of(" \t");
  if (LFirst == std::string::npos) return std::string();
  return AText.substr(LFirst, AText.find_last_not_of(" \t") - LFirst + 1);
}

// Plain digits only: no sign, no blanks, at most 19 of them, so the value cannot overflow 64 bits
// before the AMax test. Leading zeros are accepted ("0080" gives 80). On failure VValue is left as
// it was, e.g. "65536" with AMax 65535 fails.
bool ParseDecimal(std::string_view AText, std::uint64_t AMax, std::uint64_t& VValue) {
  if (AText.empty() || AText.size() > 19) return false;
  std::uint64_t LValue = 0;
  for (const char LChar : AText) {
    if (LChar < '0' || LChar > '9') return false;
    LValue = LValue * 10 + static_cast<std::uint64_t>(LChar - '0');
  }
  if (LValue > AMax) return false;
  VValue = LValue;
  return true;
}

// Bytes as they may be shown in one line, cut.
std::string Printable(std::string_view ABytes) {
  // The cut is made before escaping, and "..." is added only when more than 60 bytes came in.
  std::string LResult = EscapedForLine(ABytes.substr(0, Id_QuotedLength));
  if (ABytes.size() > Id_QuotedLength) LResult += "...";
  return LResult;
}

// Text read with the 8-bit encoding (one character per byte) back to its bytes.
std::string Bytes8Bit(const String& AText) {
  std::string LResult;
  LResult.reserve(AText.size());
  // The cast keeps the low 8 bits of each character, which is the whole value for text read with
  // the 8-bit encoding.
  for (const Char LChar : AText) LResult += static_cast<char>(static_cast<unsigned char>(LChar));
  return LResult;
}

// The ICMP message that ended a connection request, from the socket's error queue.
struct TIcmpReport {
  // Found stays false when the queue held no message from ICMP or ICMPv6; then Type, Code and From
  // mean nothing.
  bool Found = false;
  int Type = 0;
  int Code = 0;
  std::string From;
};

// Reads at most one queued error message. Only its control data matters, so the data buffer is one
// byte. If several matching control headers come, the last one fills the report.
TIcmpReport ReadIcmpReport(int AFd) {
  TIcmpReport LReport;
  char LControl[512];
  char LData[1];
  iovec LVector{LData, sizeof(LData)};
  msghdr LMessage{};
  LMessage.msg_iov = &LVector;
  LMessage.msg_iovlen = 1;
  LMessage.msg_control = LControl;
  LMessage.msg_controllen = sizeof(LControl);
  // MSG_DONTWAIT makes an empty error queue return at once, leaving Found false, instead of
  // blocking.
  if (::recvmsg(AFd, &LMessage, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return LReport;
  for (cmsghdr* LHeader = CMSG_FIRSTHDR(&LMessage); LHeader != nullptr;
       LHeader = CMSG_NXTHDR(&LMessage, LHeader)) {
    const bool LV4 = LHeader->cmsg_level == IPPROTO_IP && LHeader->cmsg_type == IP_RECVERR;
    const bool LV6 = LHeader->cmsg_level == IPPROTO_IPV6 && LHeader->cmsg_type == IPV6_RECVERR;
    if (!LV4 && !LV6) continue;
    sock_extended_err LError{};
    // Copied out rather than cast in place, since CMSG_DATA need not be aligned for
    // sock_extended_err.
    std::memcpy(&LError, CMSG_DATA(LHeader), sizeof(LError));
    if (LError.ee_origin != SO_EE_ORIGIN_ICMP && LError.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
    LReport.Found = true;
    LReport.Type = LError.ee_type;
    LReport.Code = LError.ee_code;
    // The sender's address follows the error in the same control message.
    sockaddr_storage LFrom{};
    // What follows the error struct in this control message is the sender's address; the copy is
    // capped at sockaddr_storage's size.
    const std::size_t LLength = LHeader->cmsg_len - CMSG_LEN(sizeof(LError));
    std::memcpy(&LFrom, CMSG_DATA(LHeader) + sizeof(LError), std::min(LLength, sizeof(LFrom)));
    char LText[INET6_ADDRSTRLEN] = "";
    if (LFrom.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&LFrom)->sin_addr, LText, sizeof(LText));
    } else if (LFrom.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&LFrom)->sin6_addr, LText,
                  sizeof(LText));
    }
    // From stays empty when the address family is neither IPv4 nor IPv6.
    LReport.From = LText;
  }
  return LReport;
}

// The kind of an ICMP or ICMPv6 destination-unreachable message.
std::string IcmpKind(TIdIPVersion AVersion, const TIcmpReport& AReport) {
  // Only IPv4 type 3 and IPv6 type 1 are sorted by code. Any other type, or a code with no case,
  // falls through to the raw numbers; e.g. IPv4 type 3 code 4 gives "unreachable (ICMP type 3 code
  // 4)".
  if (AVersion == Id_IPv4 && AReport.Type == 3) {
    switch (AReport.Code) {
      case 0:
      case 6:
      case 11:
        return "network unreachable";
      case 1:
      case 7:
      case 12:
        return "host unreachable";
      case 2:
        return "protocol unreachable";
      case 3:
        return "port unreachable";
      case 9:
      case 10:
      case 13:
        return "administratively prohibited";
      default:
        break;
    }
  } else if (AVersion == Id_IPv6 && AReport.Type == 1) {
    switch (AReport.Code) {
      case 0:
        return "network unreachable";
      case 1:
      case 5:
      case 6:
        return "administratively prohibited";
      case 3:
        return "host unreachable";
      case 4:
        return "port unreachable";
      default:
        break;
    }
  }
  return "unreachable (ICMP type " + std::to_string(AReport.Type) + " code " +
         std::to_string(AReport.Code) + ")";
}

// The kind of a refusal this machine made without any message from the network.
std::string LocalKind(int ASocketError) {
  // Only two socket errors get a kind of their own; every other one, including host-down and
  // network-down, reads as "host unreachable".
  switch (ASocketError) {
    case Id_WSAENETUNREACH:
      return "network unreachable";
    case Id_WSAEACCES:
      return "administratively prohibited";
    default:
      return "host unreachable";
  }
}

// The request, with what the target's path holds beyond printable ASCII percent-encoded.
std::string RequestFor(const TCheckTarget& ATarget) {
  // Bytes up to 0x20 and from 0x7F up become %XX, e.g. byte 0xC3 becomes "%C3". A '%' (0x25)
  // passes unchanged, so a path already percent-encoded is sent as written.
  static constexpr char LKHex[] = "0123456789ABCDEF";
  std::string LPath;
  for (const char LChar : ATarget.Path) {
    const auto LByte = static_cast<unsigned char>(LChar);
    if (LByte <= 0x20 || LByte >= 0x7F) {
      LPath += '%';
      LPath += LKHex[LByte >> 4];
      LPath += LKHex[LByte & 0x0F];
    } else {
      LPath += static_cast<char>(LByte);
    }
  }
  // An IPv6 literal is bracketed in the Host header. The port is added only when it is not the
  // scheme's default, e.g. an https target on port 8443 gives "host:8443".
  std::string LHost =
      ATarget.Host.find(':') != std::string::npos ? "[" + ATarget.Host + "]" : ATarget.Host;
  if (ATarget.Port != (ATarget.TLS ? Id_CheckDefaultTLSPort : Id_CheckDefaultPort)) {
    LHost += ":" + std::to_string(ATarget.Port);
  }
  return "GET " + LPath + " HTTP/1.1\r\nHost: " + LHost + "\r\nUser-Agent: lanvex-check/" +
         LANVEX_VERSION + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

// Gives the canonical text of an address literal of the given family, or empty when AText is not
// one. in6_addr is large enough for both families. For example "0:0::1" with AF_INET6 gives "::1",
// and a host name gives empty for both families.
std::string CompressedAddress(const std::string& AText, int AFamily) {
  in6_addr LAddress{};
  char LOut[INET6_ADDRSTRLEN];
  if (::inet_pton(AFamily, AText.c_str(), &LAddress) != 1 ||
      ::inet_ntop(AFamily, &LAddress, LOut, sizeof(LOut)) == nullptr) {
    return std::string();
  }
  return LOut;
}

// Whole seconds, or with one decimal.
std::string SecondsText(int AMs) {
  // Truncates to tenths: 2500 ms gives "2.5", 3000 gives "3", and 1999 gives "1.9".
  const int LTenths = AMs / 100;
  return std::to_string(LTenths / 10) +
         (LTenths % 10 != 0 ? "." + std::to_string(LTenths % 10) : std::string());
}

// The answer read so far: the part of a check after the connection is made.
class TAnswerReader {
 public:
  // Holds references only, so the socket, result and options must outlive it. CheckAddress builds
  // one per connection and calls Run once, after the request has been written.
  TAnswerReader(TIdIOHandlerSocket& ASocket, TCheckResult& VResult, const TCheckOptions& AOptions)
      : FSocket(ASocket), FResult(VResult), FOptions(AOptions), F8Bit(TextEncodingOfKind(ek8Bit)) {}

  // Reads the status line and then header lines up to the empty line, keeping the last value of
  // each header it looks for. The answer counts as Lanvex only with status 200, no Server header,
  // no Transfer-Encoding, the exact content type and a decimal Content-Length. Then exactly that
  // many body bytes are read.
  void Run() {
    String LLine;
    if (!ReadLine(LLine, "no HTTP answer")) return;
    const std::string LStatus = Bytes8Bit(LLine);
    if (!ParseStatusLine(LStatus)) {
      NoHttp("the answer is not HTTP: \"" + Printable(LStatus) + "\"");
      return;
    }
    std::string LContentType;
    std::string LContentLength;
    bool LChunked = false;
    // Counts the bytes of each line as ReadLn hands them back, starting with the status line.
    std::size_t LBytes = LStatus.size();
    for (int LCount = 0;; ++LCount) {
      if (!ReadLine(LLine, "the answer's header did not end")) return;
      if (LLine.empty()) break;
      const std::string LHeader = Bytes8Bit(LLine);
      LBytes += LHeader.size();
      if (LCount == Id_MaxHeaderLines || LBytes > Id_MaxHeaderBytes) {
        NoHttp("the answer's header goes on past 64 KiB");
        return;
      }
      const std::size_t LColon = LHeader.find(':');
      // A header line without a colon is skipped, not treated as a broken answer.
      if (LColon == std::string::npos) continue;
      const std::string LName = Lower(TrimBlanks(LHeader.substr(0, LColon)));
      const std::string LValue = TrimBlanks(LHeader.substr(LColon + 1));
      // A Server header with an empty value leaves Server empty, so the shape test below treats it
      // as absent.
      if (LName == "server") FResult.Server = Printable(LValue);
      if (LName == "via") FResult.Via = Printable(LValue);
      if (LName == "content-type") LContentType = LValue;
      if (LName == "content-length") LContentLength = LValue;
      // Any Transfer-Encoding header, whatever its value, rules out the Lanvex shape.
      if (LName == "transfer-encoding") LChunked = true;
    }
    std::string LType = Lower(LContentType);
    // Only spaces are dropped before the comparison, so "Text/HTML; charset=ISO-8859-1" matches.
    LType.erase(std::remove(LType.begin(), LType.end(), ' '), LType.end());
    std::uint64_t LLength = 0;
    // A missing Content-Length leaves the string empty, so ParseDecimal fails and the answer
    // counts as another server's.
    const bool LLanvexShape = FResult.Status == 200 && FResult.Server.empty() && !LChunked &&
                              LType == Id_LanvexContentType &&
                              ParseDecimal(LContentLength, UINT64_MAX, LLength);
    // The 1 MiB bound also keeps the narrowing to int32 below within range.
    if (!LLanvexShape || LLength > static_cast<std::uint64_t>(Id_MaxLanvexBody)) {
      FResult.Outcome = TCheckOutcome::OtherServer;
      return;
    }
    TIdBytes LBody;
    try {
      // A Content-Length of 0 reads nothing and yields an empty text.
      if (LLength > 0) FSocket.ReadBytes(LBody, static_cast<std::int32_t>(LLength), false);
    } catch (const EIdReadTimeout&) {
      // The bytes still in the input buffer are the part of the body that arrived before the wait
      // ended.
      NoHttp("the answer's body stopped after " + std::to_string(FSocket.InputBuffer()->Size()) +
             " of " + std::to_string(LLength) + " bytes");
      return;
    } catch (const EIdConnClosedGracefully&) {
      NoHttp("the connection closed after " + std::to_string(FSocket.InputBuffer()->Size()) +
             " of the answer's " + std::to_string(LLength) + " body bytes");
      return;
    } catch (const EIdException&) {
      NoHttp("the connection was reset in the middle of the answer");
      return;
    }
    const IIdTextEncodingPtr LCharset = BodyEncoding(Id_LanvexCharset);
    FResult.Text = StringToUtf8(LCharset->GetString(LBody));
    FResult.Outcome = TCheckOutcome::Lanvex;
    // Compared as Lanvex would send the expected text: characters its charset lacks become "?".
    if (FOptions.Text && LCharset->GetBytes(Utf8ToString(*FOptions.Text)) != LBody) {
      FResult.Outcome = TCheckOutcome::WrongText;
    }
  }

 private:
  // One line of the answer; false with the outcome set when it did not come whole.
  bool ReadLine(String& VLine, const std::string& AWhatMissed) {
    try {
      // The 8-bit encoding maps each byte to one character, which lets Bytes8Bit restore the exact
      // bytes. The wait is bounded by the read time-out and deadline set in CheckAddress.
      VLine = FSocket.ReadLn(u"\n", TIdIOHandler::Id_TimeoutDefault, Id_MaxHeaderLine, F8Bit);
      // A timed-out ReadLn returns without throwing; only this flag tells it from a real line.
      if (!FSocket.ReadLnTimedout()) return true;
      // Before the status line has been parsed, every time-out reads as "no HTTP answer", whatever
      // AWhatMissed says.
      NoHttp((FStarted ? AWhatMissed : std::string("no HTTP answer")) + " within " +
             SecondsText(FOptions.TimeoutMs) + " s" + Sent());
    } catch (const EIdReadLnMaxLineLengthExceeded&) {
      NoHttp(FStarted ? "the answer's header goes on past 64 KiB"
                      : "the answer is not HTTP: its first line goes on past 16 KiB");
    } catch (const EIdConnClosedGracefully&) {
      // Before the status line, an empty buffer means the peer closed without sending anything.
      // Otherwise it sent bytes that never made a line.
      if (FStarted) {
        NoHttp("the connection closed in the middle of the answer");
      } else if (FSocket.InputBuffer()->Size() == 0) {
        NoHttp("the connection closed before any answer");
      } else {
        NoHttp("the connection closed after an answer that is not HTTP" + Sent());
      }
    } catch (const EIdSocketError& E) {
      // A reset gets its own wording; other socket errors carry the library's message.
      NoHttp(E.LastError() == Id_WSAECONNRESET ? "the connection was reset after it was made"
                                               : StringToUtf8(E.Message()));
    } catch (const EIdException& E) {
      NoHttp("the connection ended: " + StringToUtf8(E.Message()));
    }
    return false;
  }

  // What the peer sent of a first line that never ended, to tell who answers.
  std::string Sent() const {
    // Peeks without consuming and only before the status line has been parsed. Up to 61 bytes are
    // taken, so Printable sees more than 60 when there is more and adds "...".
    const TIdBuffer& LBuffer = *FSocket.InputBuffer();
    if (FStarted || LBuffer.Size() == 0) return std::string();
    std::string LBytes;
    const std::int32_t LCount = std::min<std::int32_t>(LBuffer.Size(), Id_QuotedLength + 1);
    for (std::int32_t i = 0; i < LCount; ++i) {
      LBytes += static_cast<char>(LBuffer.PeekByte(i));
    }
    return " (it sent \"" + Printable(LBytes) + "\")";
  }

  // FStarted is set first, even when parsing fails, so later read errors use the wording for an
  // answer that has begun. The layout is fixed: "HTTP/1.1 200 OK" has the space at 8, the code at
  // 9 to 11 and the reason from 13. At least 12 characters are needed, e.g. "HTTP/1.1 204". The
  // version digits and the character at 12 are not examined.
  bool ParseStatusLine(const std::string& ALine) {
    FStarted = true;
    // HTTP/d.d NNN reason
    if (ALine.size() < 12 || ALine.compare(0, 5, "HTTP/") != 0 || ALine[8] != ' ') return false;
    std::uint64_t LStatus = 0;
    if (!ParseDecimal(std::string_view(ALine).substr(9, 3), 999, LStatus) || LStatus < 100) {
      return false;
    }
    FResult.Status = static_cast<int>(LStatus);
    // A trailing carriage return is dropped from the reason before it is quoted.
    std::string LReason = ALine.size() > 13 ? ALine.substr(13) : std::string();
    if (!LReason.empty() && LReason.back() == '\r') LReason.pop_back();
    FResult.Reason = Printable(LReason);
    return true;
  }

  // Each call overwrites Detail, so only the last failure is kept.
  void NoHttp(const std::string& ADetail) {
    FResult.Outcome = TCheckOutcome::NoHttp;
    FResult.Detail = ADetail;
  }

  TIdIOHandlerSocket& FSocket;
  TCheckResult& FResult;
  const TCheckOptions& FOptions;
  const IIdTextEncodingPtr F8Bit;
  // Set by ParseStatusLine; it switches ReadLine's and Sent's wording from "no answer yet" to "an
  // answer that began".
  bool FStarted = false;
};

std::string JsonString(const std::string& AText) {
  static constexpr char LKHex[] = "0123456789abcdef";
  std::string LResult = "\"";
  for (const char LChar : AText) {
    const auto LByte = static_cast<unsigned char>(LChar);
    if (LChar == '"' || LChar == '\\') {
      LResult += '\\';
      LResult += LChar;
    } else if (LByte < 0x20) {
      LResult += "\\u00";
      LResult += LKHex[LByte >> 4];
      LResult += LKHex[LByte & 0x0F];
    } else {
      LResult += LChar;
    }
  }
  return LResult + "\"";
}

// An empty string and an absent value both come out as null.
std::string JsonOrNull(const std::string& AText) {
  return AText.empty() ? std::string("null") : JsonString(AText);
}

// "2026-12-20 10:27 UTC"
std::string UTCDateText(TDateTime ATime) {
  // Day counts from 1899-12-30; 25569 of them to the Unix epoch.
  const auto LSeconds = static_cast<std::time_t>(std::llround((ATime - 25569.0) * 86400.0));
  // For example ATime 25569.5 gives 43200 s, which is "1970-01-01 12:00 UTC".
  std::tm LTime{};
  ::gmtime_r(&LSeconds, &LTime);
  char LText[32];
  // The 32-byte buffer holds the 20-character form with a four-digit year.
  std::strftime(LText, sizeof(LText), "%Y-%m-%d %H:%M UTC", &LTime);
  return LText;
}

// Why a certificate OpenSSL did not verify is not trusted, every reason that applies: OpenSSL
// stops at the first, and a self-signed certificate that has also expired or names another
// host should say all of it.
std::string UntrustedBecause(const TIdX509& ACertificate, long AVerifyResult,
                             const std::string& AVerifyText, const std::string& AHost) {
  // Reasons are collected in a fixed order: self-signed or unknown issuer from OpenSSL's code,
  // then the validity period, then the name. They are joined with ", ".
  std::vector<std::string> LReasons;
  if (AVerifyResult == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
      AVerifyResult == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
    LReasons.push_back("self-signed");
  } else if (AVerifyResult == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
             AVerifyResult == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
             AVerifyResult == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
    LReasons.push_back("unknown issuer (" + AVerifyText + ")");
  }
  X509* LCert = ACertificate.Certificate();
  if (LCert != nullptr) {
    // X509_cmp_current_time is negative when the time lies in the past and positive when it lies
    // ahead. Only one of "expired" and "not valid before" can be given.
    if (X509_cmp_current_time(X509_get0_notAfter(LCert)) < 0) {
      LReasons.push_back("expired on " + UTCDateText(ACertificate.NotAfter()));
    } else if (X509_cmp_current_time(X509_get0_notBefore(LCert)) > 0) {
      LReasons.push_back("not valid before " + UTCDateText(ACertificate.NotBefore()));
    }
    // A host that parses as an IPv4 or IPv6 literal is matched against IP entries, any other
    // against DNS names. A return other than 1 counts as a mismatch.
    const bool LAddress =
        !CompressedAddress(AHost, AF_INET).empty() || !CompressedAddress(AHost, AF_INET6).empty();
    const bool LMatches =
        LAddress ? X509_check_ip_asc(LCert, AHost.c_str(), 0) == 1
                 : X509_check_host(LCert, AHost.c_str(), AHost.size(), 0, nullptr) == 1;
    if (!LMatches) {
      std::string LNames;
      int LCount = 0;
      for (const String& LName : ACertificate.SubjectAltNames()) {
        std::string LText = StringToUtf8(LName);
        // Text up to and including the first ':' is dropped. Without a ':', npos + 1 wraps to 0
        // and the whole text stays.
        LText = LText.substr(LText.find(':') + 1);
        // The count rises before the test, so four names are listed and a fifth adds ", ..." and
        // stops the loop.
        if (++LCount > 4) {
          LNames += ", ...";
          break;
        }
        LNames += (LNames.empty() ? "" : ", ") + Printable(LText);
      }
      // With no alternative names, the subject stands for what the certificate is for.
      LReasons.push_back(
          "name mismatch (it is for " +
          (LNames.empty() ? Printable(StringToUtf8(ACertificate.Subject())) : LNames) + ", not " +
          AHost + ")");
    }
  }
  // When no reason was found, OpenSSL's own text is used, so the list has at least one entry.
  if (LReasons.empty()) LReasons.push_back(AVerifyText);
  std::string LText;
  for (const std::string& LReason : LReasons) LText += (LText.empty() ? "" : ", ") + LReason;
  return LText;
}

}  // namespace

// Failed and any value outside the listed cases give 9; no outcome here gives 2.
int ExitCodeOf(TCheckOutcome AOutcome) {
  switch (AOutcome) {
    case TCheckOutcome::Lanvex:
      return 0;
    case TCheckOutcome::WrongText:
      return 1;
    case TCheckOutcome::Refused:
      return 3;
    case TCheckOutcome::Rejected:
      return 4;
    case TCheckOutcome::Dropped:
      return 5;
    case TCheckOutcome::OtherServer:
      return 6;
    case TCheckOutcome::NoHttp:
      return 7;
    case TCheckOutcome::Unresolved:
      return 8;
    case TCheckOutcome::PlainHttp:
      return 10;
    case TCheckOutcome::TlsFailed:
      return 11;
    case TCheckOutcome::Failed:
      break;
  }
  return 9;
}

// These names are the "outcome" values in ResultJson.
const char* OutcomeName(TCheckOutcome AOutcome) {
  switch (AOutcome) {
    case TCheckOutcome::Lanvex:
      return "lanvex";
    case TCheckOutcome::WrongText:
      return "wrong-text";
    case TCheckOutcome::Refused:
      return "refused";
    case TCheckOutcome::Rejected:
      return "rejected";
    case TCheckOutcome::Dropped:
      return "dropped";
    case TCheckOutcome::OtherServer:
      return "other-server";
    case TCheckOutcome::NoHttp:
      return "no-http";
    case TCheckOutcome::Unresolved:
      return "unresolved";
    case TCheckOutcome::PlainHttp:
      return "plain-http";
    case TCheckOutcome::TlsFailed:
      return "tls-failed";
    case TCheckOutcome::Failed:
      break;
  }
  return "failed";
}

bool ParseCheckTarget(std::string_view AText, TCheckTarget& VTarget, std::string& VError) {
  VTarget = TCheckTarget();
  VTarget.Text = std::string(AText);
  std::string_view LRest = AText;
  const std::size_t LScheme = LRest.find("://");
  if (LScheme != std::string_view::npos) {
    const std::string LName = Lower(std::string(LRest.substr(0, LScheme)));
    if (LName != "http" && LName != "https") {
      VError = "only http:// and https:// targets can be checked: " + std::string(AText);
      return false;
    }
    VTarget.TLS = LName == "https";
    // Only https changes the port; http keeps the default from TCheckTarget().
    if (VTarget.TLS) VTarget.Port = Id_CheckDefaultTLSPort;
    LRest = LRest.substr(LScheme + 3);
  }
  const std::size_t LSlash = LRest.find('/');
  // With no '/', substr(0, npos) takes the whole rest as authority and Path keeps its default.
  std::string_view LAuthority = LRest.substr(0, LSlash);
  if (LSlash != std::string_view::npos) VTarget.Path = std::string(LRest.substr(LSlash));
  // A blank would split the request line. RequestFor percent-encodes the other bytes, but blanks
  // are refused here.
  if (VTarget.Path.find_first_of(" \t\r\n") != std::string::npos) {
    VError = "a blank in the path of " + std::string(AText) + " (write it as %20)";
    return false;
  }
  if (LAuthority.find('@') != std::string_view::npos) {
    VError = "user names are not part of a check: " + std::string(AText);
    return false;
  }
  std::string_view LPort;
  if (!LAuthority.empty() && LAuthority.front() == '[') {
    const std::size_t LClose = LAuthority.find(']');
    if (LClose == std::string_view::npos) {
      VError = "no ']' after the IPv6 address in " + std::string(AText);
      return false;
    }
    // The brackets are not part of Host; RequestFor and ResultLine add them back when they print
    // it.
    VTarget.Host = std::string(LAuthority.substr(1, LClose - 1));
    const std::string_view LAfter = LAuthority.substr(LClose + 1);
    if (!LAfter.empty()) {
      if (LAfter.front() != ':') {
        VError = "not a target: " + std::string(AText);
        return false;
      }
      LPort = LAfter.substr(1);
      // An empty port after ':' is made non-numeric so that the port test below refuses it rather
      // than keeping the default port.
      if (LPort.empty()) LPort = "?";
    }
    // Brackets must hold an IPv6 literal, so "[example]" is refused.
    if (CompressedAddress(VTarget.Host, AF_INET6).empty()) {
      VError = "not an IPv6 address: " + VTarget.Host;
      return false;
    }
  } else if (std::count(LAuthority.begin(), LAuthority.end(), ':') > 1) {
    // More than one colon without brackets can only be a bare IPv6 address, which leaves no room
    // for a port.
    VTarget.Host = std::string(LAuthority);  // a bare IPv6 address
    if (CompressedAddress(VTarget.Host, AF_INET6).empty()) {
      VError =
          "not an IPv6 address (a port goes after it in brackets: [::1]:8080): " + VTarget.Host;
      return false;
    }
  } else {
    const std::size_t LColon = LAuthority.find(':');
    VTarget.Host = std::string(LAuthority.substr(0, LColon));
    if (LColon != std::string_view::npos) {
      LPort = LAuthority.substr(LColon + 1);
      if (LPort.empty()) LPort = "?";
    }
  }
  if (VTarget.Host.empty()) {
    VError = "no host in " + std::string(AText);
    return false;
  }
  if (!LPort.empty()) {
    std::uint64_t LValue = 0;
    // Port 0 is refused along with anything above 65535 or not a plain decimal number.
    if (!ParseDecimal(LPort, 65535, LValue) || LValue == 0) {
      VError = "a port is a number from 1 to 65535: " + std::string(AText);
      return false;
    }
    VTarget.Port = static_cast<std::uint16_t>(LValue);
  }
  return true;
}

bool ResolveCheckHost(const std::string& AHost, int ATimeoutMs,
                      std::vector<TCheckAddress>& VAddresses, std::string& VError) {
  VAddresses.clear();
  // Literals skip the resolver and give exactly one address; the IPv4 test runs first.
  for (const int LFamily : {AF_INET, AF_INET6}) {
    const std::string LNumeric = CompressedAddress(AHost, LFamily);
    if (!LNumeric.empty()) {
      VAddresses.push_back({LNumeric, LFamily == AF_INET ? Id_IPv4 : Id_IPv6});
      return true;
    }
  }
  // The resolver has no time-out of its own that a caller sets: it runs on a thread that is
  // left to finish alone if it takes longer than the check may wait.
  struct TLookup {
    // Shared through shared_ptr so that a lookup still running after the caller gave up keeps the
    // state alive until it finishes.
    TMutex Lock;
    std::condition_variable Done;
    bool Finished GUARDED_BY(Lock) = false;
    std::vector<TCheckAddress> Addresses GUARDED_BY(Lock);
    std::string Error GUARDED_BY(Lock);
  };
  auto LLookup = std::make_shared<TLookup>();
  // AHost is captured by value, since the caller's string may be gone before the detached thread
  // ends.
  std::thread([LLookup, AHost] {
    addrinfo LHints{};
    LHints.ai_family = AF_UNSPEC;
    LHints.ai_socktype = SOCK_STREAM;
    addrinfo* LList = nullptr;
    const int LResult = ::getaddrinfo(AHost.c_str(), nullptr, &LHints, &LList);
    std::vector<TCheckAddress> LAddresses;
    std::string LError;
    if (LResult != 0) {
      // With EAI_SYSTEM the reason is in errno; the error is kept, and the list is still walked in
      // case entries came back.
      LError = LResult == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(LResult);
    }
    for (const addrinfo* LItem = LList; LItem != nullptr; LItem = LItem->ai_next) {
      char LText[INET6_ADDRSTRLEN] = "";
      TCheckAddress LAddress;
      if (LItem->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(LItem->ai_addr)->sin_addr, LText,
                    sizeof(LText));
      } else if (LItem->ai_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(LItem->ai_addr)->sin6_addr,
                    LText, sizeof(LText));
        LAddress.Version = Id_IPv6;
      } else {
        continue;
      }
      LAddress.Address = LText;
      // Duplicate address texts are dropped while the resolver's order is kept.
      const bool LKnown =
          std::any_of(LAddresses.begin(), LAddresses.end(),
                      [&](const TCheckAddress& A) { return A.Address == LAddress.Address; });
      if (!LKnown) LAddresses.push_back(LAddress);
    }
    if (LList != nullptr) ::freeaddrinfo(LList);
    // Results are published under the lock before notifying, so the waiter sees them whole once
    // Finished is true.
    TMutexGuard LGuard(LLookup->Lock);
    LLookup->Addresses = std::move(LAddresses);
    LLookup->Error = std::move(LError);
    LLookup->Finished = true;
    LLookup->Done.notify_all();
  }).detach();
  const auto LDeadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  TMutexLock LLock(LLookup->Lock);
  while (!LLookup->Finished) {
    // A wake that is neither the finish nor the deadline goes around the loop again. The clock
    // test keeps a spurious early return from being taken for a time-out.
    if (!LLock.WaitUntil(LLookup->Done, LDeadline) && TClock::now() >= LDeadline) {
      VError = "no answer from the resolver within " + SecondsText(ATimeoutMs) + " s";
      return false;
    }
  }
  VAddresses = LLookup->Addresses;
  // A lookup can succeed yet yield no IPv4 or IPv6 entry; that is reported when the resolver gave
  // no error of its own.
  if (VAddresses.empty()) {
    VError = LLookup->Error.empty() ? std::string("no IPv4 or IPv6 address") : LLookup->Error;
    return false;
  }
  return true;
}

// Address stays empty, so ResultJson writes null for address, family and ms.
TCheckResult UnresolvedResult(const TCheckTarget& ATarget, const std::string& AError) {
  TCheckResult LResult;
  LResult.Target = ATarget;
  LResult.Outcome = TCheckOutcome::Unresolved;
  LResult.Detail = AError;
  return LResult;
}

namespace {

// TLS over the connection just made; false with the outcome set when there is no session. A
// hello that gets no TLS back may have reached a plain HTTP server: a plain GET, in the time
// left, tells.
bool StartTLS(TIdSSLIOHandlerSocketOpenSSL& ATLS, const TCheckTarget& ATarget,
              const TCheckAddress& AAddress, const TCheckOptions& AOptions, TCheckResult& VResult) {
  // The time spent here decides whether a plain HTTP probe still fits into the time-out.
  const std::uint64_t LStart = TickCount64();
  std::string LFailure;
  try {
    // The name the certificate is checked for, sent as SNI unless it is an address.
    ATLS.SetHost(Utf8ToString(ATarget.Host));
    // Turning pass-through off is what runs the handshake here; the catches below sort its
    // failures.
    ATLS.SetPassThrough(false);
  } catch (const EIdReadTimeout&) {
    VResult.Outcome = TCheckOutcome::TlsFailed;
    VResult.Detail = "no answer to the TLS hello within " + SecondsText(AOptions.TimeoutMs) + " s";
    return false;
  } catch (const EIdOSSLHandshakeError& E) {
    std::string LReason = StringToUtf8(E.Message());
    // Formatting the library's handshake message with an empty argument gives its fixed prefix,
    // which is stripped to leave only the reason.
    const std::string LPrefix = StringToUtf8(Format(RSOSSLHandshakeFailed, {u""}));
    if (LReason.compare(0, LPrefix.size(), LPrefix) == 0) LReason = LReason.substr(LPrefix.size());
    if (LReason.find("alert") != std::string::npos) {
      // The peer speaks TLS and said no.
      VResult.Outcome = TCheckOutcome::TlsFailed;
      // A TLS alert ends the check as TlsFailed, and no plain probe is made.
      VResult.Detail = "the TLS handshake was refused: " + LReason;
      return false;
    }
    // A peer that closed, or answered in something other than TLS, may be a plain HTTP server;
    // such failures go on to the probe below.
    LFailure = LReason == StringToUtf8(RSOSSLPeerClosed)
                   ? std::string("the connection closed after the TLS hello")
                   : "the answer to the TLS hello is not TLS (" + LReason + ")";
  } catch (const EIdSocketError& E) {
    // The peer's close can meet the hello on its way: the send fails, or the receive is reset.
    const int LError = E.LastError();
    if (LError == Id_WSAECONNRESET) {
      LFailure = "the connection was reset after the TLS hello";
    } else if (LError == Id_WSAESHUTDOWN || LError == Id_WSAECONNABORTED) {
      LFailure = "the connection closed after the TLS hello";
    } else {
      LFailure = StringToUtf8(E.Message());
    }
  } catch (const EIdException& E) {
    LFailure = "TLS failed: " + StringToUtf8(E.Message());
  }
  if (!LFailure.empty()) {
    VResult.Outcome = TCheckOutcome::TlsFailed;
    VResult.Detail = LFailure;
    const std::uint64_t LSpent = TickCount64() - LStart;
    // The probe runs only when at least 100 ms are left. With a 5000 ms time-out, 300 ms spent
    // leaves 4700 ms for the probe; 4950 ms spent gives 5050, not below 5000, so the result stays
    // TlsFailed.
    if (LSpent + 100 < static_cast<std::uint64_t>(AOptions.TimeoutMs)) {
      TCheckTarget LPlain = ATarget;
      LPlain.TLS = false;
      TCheckOptions LLeft = AOptions;
      // The expected text is dropped so that the probe only finds out who answers.
      LLeft.Text.reset();
      LLeft.TimeoutMs = AOptions.TimeoutMs - static_cast<int>(LSpent);
      // The probe target has TLS off, so CheckAddress cannot come back into StartTLS; the
      // recursion is one level deep.
      const TCheckResult LProbe = CheckAddress(LPlain, AAddress, LLeft);
      // Only outcomes that prove an HTTP answer turn the result into PlainHttp; otherwise
      // TlsFailed and its detail stand.
      if (LProbe.Outcome == TCheckOutcome::Lanvex || LProbe.Outcome == TCheckOutcome::WrongText ||
          LProbe.Outcome == TCheckOutcome::OtherServer) {
        VResult.Outcome = TCheckOutcome::PlainHttp;
        VResult.Detail = LProbe.Outcome == TCheckOutcome::OtherServer
                             ? "another server answers plain HTTP there (" +
                                   std::to_string(LProbe.Status) + " " + LProbe.Reason + ")"
                             : "Lanvex answers plain HTTP there, \"" + LProbe.Text + "\"";
      }
    }
    return false;
  }
  // The handshake ran with verification off, so it succeeds even for a certificate that is not
  // trusted; VerifyResult still reports OpenSSL's verdict.
  VResult.TLSVersion = StringToUtf8(ATLS.SSLProtocolVersion());
  const TIdX509 LPeer = ATLS.PeerCertificate();
  VResult.CertSubject = Printable(StringToUtf8(LPeer.Subject()));
  VResult.CertFingerprint = StringToUtf8(LPeer.FingerprintSHA256());
  VResult.Trusted = ATLS.VerifyResult() == X509_V_OK;
  if (!VResult.Trusted) {
    VResult.Untrusted = UntrustedBecause(LPeer, ATLS.VerifyResult(),
                                         StringToUtf8(ATLS.VerifyResultText()), ATarget.Host);
  }
  return true;
}

}  // namespace

// One attempt at one address, and it does not throw: each failure, and any std::exception, becomes
// an outcome in the returned result. Ms is set on every return after the connect has been tried.
TCheckResult CheckAddress(const TCheckTarget& ATarget, const TCheckAddress& AAddress,
                          const TCheckOptions& AOptions) {
  TCheckResult LResult;
  LResult.Target = ATarget;
  LResult.Address = AAddress;
  const TClock::time_point LStart = TClock::now();
  const auto LElapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - LStart).count();
  };
  try {
    EnsureDefaultIOHandlerStack();
    TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
    // https: the connection is made plain, so that its outcomes are told apart as for http,
    // then TLS starts over it, verifying nothing on the way (the outcome is reported).
    TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LTLS;
    TIdIOHandlerSocket* LSocket = nullptr;
    if (ATarget.TLS) {
      LTLS = CreateComponent<TIdSSLIOHandlerSocketOpenSSL>(nullptr);
      // Verification is off so the handshake goes through. The root certificate file still lets
      // OpenSSL compute the verify result that StartTLS reports.
      LTLS->SSLOptions().SetVerifyMode(sslvrfNone);
      LTLS->SSLOptions().SetRootCertFile(Utf8ToString(AOptions.CACertFile));
      LSocket = LTLS.get();
    } else {
      // For plain HTTP the connection creates its own I/O handler, which Socket() then returns.
      LConnection->CreateIOHandler();
      LSocket = LConnection->Socket();
    }
    if (LSocket == nullptr) throw EIdException(u"no socket I/O handler is installed");
    LSocket->SetIPVersion(AAddress.Version);
    LSocket->SetHost(Utf8ToString(AAddress.Address));
    LSocket->SetPort(ATarget.Port);
    // One time-out for everything: the connect, each wait, and all the waits together.
    LSocket->SetConnectTimeout(AOptions.TimeoutMs);
    LSocket->SetReadTimeout(AOptions.TimeoutMs);
    // The deadline is fixed before Open, so the time the connect takes also counts against the
    // waits for the answer.
    LSocket->SetReadDeadline(TickCount64() + static_cast<std::uint64_t>(AOptions.TimeoutMs));
    // ICMP errors are kept on the socket's error queue, so that a reset (refused) and the
    // network's kinds of "unreachable" can be told apart.
    LSocket->SetOnSocketAllocated([LSocket](TComponent*) {
      // The family comes from AAddress.Version, set above before Open, so the option fits the
      // socket that was allocated.
      if (LSocket->IPVersion() == Id_IPv6) {
        LSocket->Binding()->SetSockOpt(IPPROTO_IPV6, IPV6_RECVERR, 1);
      } else {
        LSocket->Binding()->SetSockOpt(IPPROTO_IP, IP_RECVERR, 1);
      }
    });
    try {
      LSocket->Open();
    } catch (const EIdSocketError& E) {
      LResult.Ms = LElapsed();
      const int LError = E.LastError();
      TIcmpReport LIcmp;
      // The error queue can be read only if a socket was allocated before the failure.
      if (LSocket->BindingAllocated()) {
        LIcmp = ReadIcmpReport(static_cast<int>(LSocket->Binding()->Handle()));
      }
      // A time-out means Dropped. A refusal with no ICMP message is a TCP reset, so Refused. A
      // refusal that came with an ICMP message counts as Rejected, like the unreachable errors,
      // e.g. ICMP type 3 code 3 gives "port unreachable". Any other error is Failed.
      if (LError == Id_WSAETIMEDOUT) {
        LResult.Outcome = TCheckOutcome::Dropped;
      } else if (LError == Id_WSAECONNREFUSED && !LIcmp.Found) {
        LResult.Outcome = TCheckOutcome::Refused;
      } else if (LError == Id_WSAECONNREFUSED || LError == Id_WSAEHOSTUNREACH ||
                 LError == Id_WSAENETUNREACH || LError == Id_WSAEACCES ||
                 LError == Id_WSAEHOSTDOWN || LError == Id_WSAENETDOWN) {
        LResult.Outcome = TCheckOutcome::Rejected;
        LResult.Kind = LIcmp.Found ? IcmpKind(AAddress.Version, LIcmp) : LocalKind(LError);
        LResult.From = LIcmp.From;
      } else {
        LResult.Outcome = TCheckOutcome::Failed;
        LResult.Detail = StringToUtf8(E.Message());
      }
      return LResult;
    }
    // When StartTLS returns false it has already set the outcome and detail.
    if (LTLS && !StartTLS(*LTLS, ATarget, AAddress, AOptions, LResult)) {
      LResult.Ms = LElapsed();
      return LResult;
    }
    TAnswerReader LReader(*LSocket, LResult, AOptions);
    try {
      const std::string LRequest = RequestFor(ATarget);
      LSocket->Write(TIdBytes(LRequest.begin(), LRequest.end()));
    } catch (const EIdException&) {
      // Any failure while writing the request counts as a close or reset during sending.
      LResult.Outcome = TCheckOutcome::NoHttp;
      LResult.Detail = "the connection was closed or reset as the request was sent";
      LResult.Ms = LElapsed();
      return LResult;
    }
    LReader.Run();
    LResult.Ms = LElapsed();
  } catch (const std::exception& E) {
    // Anything else thrown, including during the setup above, ends as Failed with its message.
    LResult.Outcome = TCheckOutcome::Failed;
    LResult.Detail = E.what();
    LResult.Ms = LElapsed();
  }
  return LResult;
}

// Begins with host:port and adds the address in parentheses only when it differs from the host as
// written and from its compressed IPv6 form. A host "0:0::1" reached at "::1" shows as
// "[0:0::1]:80:" with no address after it.
std::string ResultLine(const TCheckResult& AResult, const TCheckOptions& AOptions) {
  const TCheckTarget& LTarget = AResult.Target;
  const bool LSix = LTarget.Host.find(':') != std::string::npos;
  std::string LLine =
      (LSix ? "[" + LTarget.Host + "]" : LTarget.Host) + ":" + std::to_string(LTarget.Port);
  const std::string& LAddress = AResult.Address.Address;
  if (!LAddress.empty() && LAddress != LTarget.Host &&
      LAddress != CompressedAddress(LTarget.Host, AF_INET6)) {
    LLine += " (" + LAddress + ")";
  }
  LLine += ": ";
  const std::string LIn = " in " + std::to_string(AResult.Ms) + " ms";
  const std::string LWithin = SecondsText(AOptions.TimeoutMs);
  switch (AResult.Outcome) {
    case TCheckOutcome::Lanvex:
      LLine += "reachable: Lanvex answered \"" + AResult.Text + "\"" + LIn;
      // Text is dereferenced for WrongText without a test, since TAnswerReader sets that outcome
      // only when an expected text is given.
      if (AOptions.Text) LLine += ", the text expected";
      break;
    case TCheckOutcome::WrongText:
      LLine += "reachable: Lanvex answered \"" + AResult.Text + "\"" + LIn +
               ", but not the text expected, \"" + *AOptions.Text + "\"";
      break;
    case TCheckOutcome::OtherServer:
      LLine +=
          "reachable, but another server answered: " + std::to_string(AResult.Status) +
          (AResult.Reason.empty() ? std::string() : " " + AResult.Reason) + ", " +
          (AResult.Server.empty() ? std::string("no Server header") : "Server: " + AResult.Server);
      break;
    case TCheckOutcome::Refused:
      LLine +=
          "refused: the connection was reset (nothing listens there, or a firewall "
          "rejects with a reset)";
      break;
    case TCheckOutcome::Rejected:
      LLine += "rejected by the network: " + AResult.Kind;
      if (!AResult.From.empty()) {
        LLine += " (ICMP from " + AResult.From + ")";
      } else if (AResult.Kind == "network unreachable") {
        // Without an ICMP sender, the refusal came from this machine, and the kind chooses which
        // local cause is named.
        LLine += " (this machine has no route there)";
      } else if (AResult.Kind == "administratively prohibited") {
        LLine += " (by this machine's own firewall)";
      } else {
        LLine += " (reported by this machine)";
      }
      break;
    case TCheckOutcome::Dropped:
      LLine += "no answer within " + LWithin +
               " s: the packets are dropped (a firewall that drops, or the host is down)";
      break;
    case TCheckOutcome::NoHttp:
      LLine += "connected, but " + AResult.Detail + " (something else listens there)";
      break;
    case TCheckOutcome::Unresolved:
      LLine += "name not resolved: " + AResult.Detail;
      break;
    case TCheckOutcome::Failed:
      LLine += "could not check from here: " + AResult.Detail;
      break;
    case TCheckOutcome::PlainHttp:
      LLine += "connected, but the port speaks plain HTTP, not TLS: " + AResult.Detail +
               " (use http://)";
      break;
    case TCheckOutcome::TlsFailed:
      LLine += "connected, but no TLS: " + AResult.Detail;
      break;
  }
  // Whenever a handshake finished, the TLS details follow, whatever the outcome.
  if (!AResult.TLSVersion.empty()) {
    LLine += "; over " + AResult.TLSVersion + ", certificate " + AResult.CertSubject +
             ", SHA-256 " + AResult.CertFingerprint +
             (AResult.Trusted ? std::string(", trusted") : ", not trusted: " + AResult.Untrusted);
  }
  // The Via header, if the answer had one, is shown after everything else.
  if (!AResult.Via.empty()) LLine += " (through a proxy: Via: " + AResult.Via + ")";
  return LLine;
}

// Builds one JSON object with fixed keys in a fixed order. ms is null when no address was tried,
// status is null when no status line was parsed, and "line" repeats ResultLine.
std::string ResultJson(const TCheckResult& AResult, const TCheckOptions& AOptions) {
  const bool LHasAddress = !AResult.Address.Address.empty();
  std::string LJson =
      "{\"target\":" + JsonString(AResult.Target.Text) +
      ",\"host\":" + JsonString(AResult.Target.Host) +
      ",\"port\":" + std::to_string(AResult.Target.Port) +
      ",\"path\":" + JsonString(AResult.Target.Path) +
      ",\"address\":" + JsonOrNull(AResult.Address.Address) + ",\"family\":" +
      (LHasAddress ? (AResult.Address.Version == Id_IPv6 ? "\"ipv6\"" : "\"ipv4\"") : "null") +
      ",\"outcome\":\"" + OutcomeName(AResult.Outcome) +
      "\",\"exit\":" + std::to_string(ExitCodeOf(AResult.Outcome)) +
      ",\"ms\":" + (LHasAddress ? std::to_string(AResult.Ms) : "null") +
      ",\"status\":" + (AResult.Status > 0 ? std::to_string(AResult.Status) : "null") +
      ",\"reason\":" + JsonOrNull(AResult.Reason) + ",\"server\":" + JsonOrNull(AResult.Server) +
      ",\"via\":" + JsonOrNull(AResult.Via);
  const bool LLanvex =
      AResult.Outcome == TCheckOutcome::Lanvex || AResult.Outcome == TCheckOutcome::WrongText;
  // The answered text appears only for the two outcomes in which Lanvex answered.
  LJson += ",\"text\":" + (LLanvex ? JsonString(AResult.Text) : std::string("null"));
  LJson += ",\"expected\":" + (AOptions.Text ? JsonString(*AOptions.Text) : std::string("null"));
  // trusted is null when no handshake finished, since TLSVersion is set only after one.
  LJson += ",\"kind\":" + JsonOrNull(AResult.Kind) + ",\"icmp_from\":" + JsonOrNull(AResult.From) +
           ",\"detail\":" + JsonOrNull(AResult.Detail) +
           ",\"tls\":" + (AResult.Target.TLS ? "true" : "false") +
           ",\"tls_version\":" + JsonOrNull(AResult.TLSVersion) +
           ",\"certificate_subject\":" + JsonOrNull(AResult.CertSubject) +
           ",\"certificate_sha256\":" + JsonOrNull(AResult.CertFingerprint) + ",\"trusted\":" +
           (AResult.TLSVersion.empty() ? "null"
            : AResult.Trusted          ? "true"
                                       : "false") +
           ",\"untrusted_because\":" + JsonOrNull(AResult.Untrusted) +
           ",\"line\":" + JsonString(ResultLine(AResult, AOptions)) + "}";
  return LJson;
}

}  // namespace lanvex
