// Plain POSIX clients for tests that talk to a server over loopback, and counters of this
// process's threads and descriptors. Every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace lanvex::testing {

// A connected TCP socket to the loopback address of APort; raises std::runtime_error.
inline int ConnectLoopback(std::uint16_t APort, bool AIPv6 = false) {
  const int LFd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (LFd < 0) throw std::runtime_error("socket failed");
  int LRc;
  if (AIPv6) {
    sockaddr_in6 LAddr{};
    LAddr.sin6_family = AF_INET6;
    LAddr.sin6_port = htons(APort);
    LAddr.sin6_addr = in6addr_loopback;
    LRc = ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr));
  } else {
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_port = htons(APort);
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LRc = ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr));
  }
  if (LRc != 0) {
    ::close(LFd);
    throw std::runtime_error("connect failed");
  }
  return LFd;
}

// A connected TCP socket to the loopback address of APort from the source address ASource (an
// IPv4 loopback address such as 127.0.0.2, or ::1 for IPv6); raises std::runtime_error.
inline int ConnectLoopbackFrom(std::uint16_t APort, const std::string& ASource) {
  const bool LIPv6 = ASource.find(':') != std::string::npos;
  const int LFd = ::socket(LIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (LFd < 0) throw std::runtime_error("socket failed");
  sockaddr_storage LFrom{};
  sockaddr_storage LTo{};
  socklen_t LLength = 0;
  bool LValid;
  if (LIPv6) {
    auto* LSource = reinterpret_cast<sockaddr_in6*>(&LFrom);
    auto* LTarget = reinterpret_cast<sockaddr_in6*>(&LTo);
    LSource->sin6_family = LTarget->sin6_family = AF_INET6;
    LValid = ::inet_pton(AF_INET6, ASource.c_str(), &LSource->sin6_addr) == 1;
    LTarget->sin6_addr = in6addr_loopback;
    LTarget->sin6_port = htons(APort);
    LLength = sizeof(sockaddr_in6);
  } else {
    auto* LSource = reinterpret_cast<sockaddr_in*>(&LFrom);
    auto* LTarget = reinterpret_cast<sockaddr_in*>(&LTo);
    LSource->sin_family = LTarget->sin_family = AF_INET;
    LValid = ::inet_pton(AF_INET, ASource.c_str(), &LSource->sin_addr) == 1;
    LTarget->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LTarget->sin_port = htons(APort);
    LLength = sizeof(sockaddr_in);
  }
  if (!LValid || ::bind(LFd, reinterpret_cast<sockaddr*>(&LFrom), LLength) != 0 ||
      ::connect(LFd, reinterpret_cast<sockaddr*>(&LTo), LLength) != 0) {
    ::close(LFd);
    throw std::runtime_error("connect from " + ASource + " failed");
  }
  return LFd;
}

// Every byte, or std::runtime_error.
inline void SendAll(int AFd, const std::string& ABytes) {
  std::size_t LDone = 0;
  while (LDone < ABytes.size()) {
    const ssize_t LSent = ::send(AFd, ABytes.data() + LDone, ABytes.size() - LDone, MSG_NOSIGNAL);
    if (LSent <= 0) throw std::runtime_error("send failed");
    LDone += static_cast<std::size_t>(LSent);
  }
}

class TLoopbackClient {
 public:
  enum TEnd { eData, eClosed, eTimeout };

  explicit TLoopbackClient(std::uint16_t APort, bool AIPv6 = false)
      : FFd(ConnectLoopback(APort, AIPv6)) {}
  ~TLoopbackClient() { Close(); }
  TLoopbackClient(const TLoopbackClient&) = delete;
  TLoopbackClient& operator=(const TLoopbackClient&) = delete;

  void Send(const std::string& ABytes) { SendAll(FFd, ABytes); }

  // The next line without its CR LF; what came before a timeout or the end of the stream
  // otherwise (see LastEnd).
  std::string ReadLine(int ATimeoutMs = 10000) {
    std::string LLine;
    char LByte;
    while (Next(LByte, ATimeoutMs) == eData) {
      if (LByte == '\n') {
        if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
        return LLine;
      }
      LLine += LByte;
    }
    return LLine;
  }

  // Waits for the end of the stream; bytes received before it go to VData.
  TEnd WaitEnd(int ATimeoutMs, std::string& VData) {
    char LByte;
    TEnd LEnd;
    while ((LEnd = Next(LByte, ATimeoutMs)) == eData) VData += LByte;
    return LEnd;
  }

  // ACount bytes, or fewer when the stream ends or ATimeoutMs pass between two receives.
  std::string ReadBytes(std::size_t ACount, int ATimeoutMs = 10000) {
    std::string LData;
    char LChunk[65536];
    while (LData.size() < ACount) {
      pollfd LPoll{FFd, POLLIN, 0};
      if (::poll(&LPoll, 1, ATimeoutMs) <= 0) {
        FLastEnd = eTimeout;
        break;
      }
      const ssize_t LRead = ::recv(FFd, LChunk, std::min(sizeof(LChunk), ACount - LData.size()), 0);
      if (LRead <= 0) {
        FLastEnd = eClosed;
        break;
      }
      LData.append(LChunk, static_cast<std::size_t>(LRead));
    }
    return LData;
  }

  TEnd LastEnd() const { return FLastEnd; }
  int Fd() const { return FFd; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  TEnd Next(char& VByte, int ATimeoutMs) {
    pollfd LPoll{FFd, POLLIN, 0};
    if (::poll(&LPoll, 1, ATimeoutMs) <= 0) return FLastEnd = eTimeout;
    const ssize_t LRead = ::recv(FFd, &VByte, 1, 0);
    return FLastEnd = (LRead == 1 ? eData : eClosed);
  }

  int FFd = -1;
  TEnd FLastEnd = eData;
};

inline int CountDirEntries(const char* APath) {
  DIR* LDir = ::opendir(APath);
  if (LDir == nullptr) return -1;
  int LCount = 0;
  while (dirent* LEntry = ::readdir(LDir)) {
    if (LEntry->d_name[0] != '.') ++LCount;
  }
  ::closedir(LDir);
  return LCount;
}

// Open descriptors of this process (the one opendir uses is not counted).
inline int OpenDescriptorCount() {
  return CountDirEntries("/proc/self/fd") - 1;
}
inline int ThreadCount() {
  return CountDirEntries("/proc/self/task");
}

// Polls APredicate every few milliseconds until it holds or ATimeoutMs pass.
inline bool WaitUntil(const std::function<bool()>& APredicate, int ATimeoutMs = 10000) {
  const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() >= LDeadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace lanvex::testing
