/*
 * Finds which processes hold a TCP port and puts that into one line of text. FindPortHolders reads
 * the sockets on the port from this process's TCP tables, keyed by inode. It then walks every
 * process's descriptor links to match those inodes to pids. Sockets that no process could be
 * matched to give only their owner's user name. PortHolderLine turns the result into a sentence:
 * named holders first, then owners that could not be seen, then a plain note with an ss command to
 * run as root. A table, folder or link that cannot be read adds nothing to the result.
 */
#include "app/LanvexPortHolder.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace lanvex {

namespace {

// The state column of a listening socket in the tables.
constexpr char Id_ListenState[] = "0A";

struct TPortSocket {
  unsigned long long Inode = 0;
  uid_t Uid = 0;
  bool Listening = false;
};

std::string UserName(uid_t AUid) {
  passwd LEntry{};
  passwd* LFound = nullptr;
  char LBuffer[1024];
  // A failure of any kind gives the number as text: no entry for the id, or an entry too large for
  // the 1024-byte buffer.
  if (getpwuid_r(AUid, &LEntry, LBuffer, sizeof(LBuffer), &LFound) == 0 && LFound != nullptr) {
    return LFound->pw_name;
  }
  return std::to_string(AUid);
}

// The sockets of one table whose local port is APort; TIME_WAIT entries have no inode and no
// owner left and are skipped.
void ReadTable(const char* APath, std::uint16_t APort, std::vector<TPortSocket>& VSockets) {
  std::ifstream LTable(APath);
  std::string LLine;
  // Columns are read by whitespace, so a line with fewer than ten fields before the inode is
  // skipped.
  std::getline(LTable, LLine);  // the heading
  while (std::getline(LTable, LLine)) {
    std::istringstream LFields(LLine);
    std::string LSlot, LLocal, LRemote, LState, LQueues, LTimer, LRetransmits, LUid, LTimeout;
    unsigned long long LInode = 0;
    if (!(LFields >> LSlot >> LLocal >> LRemote >> LState >> LQueues >> LTimer >> LRetransmits >>
          LUid >> LTimeout >> LInode)) {
      continue;
    }
    const std::size_t LColon = LLocal.rfind(':');
    // The port is the hex text after the last colon of the local address, so "0100007F:0050" is
    // port 0x50 = 80.
    if (LColon == std::string::npos || LInode == 0) continue;
    if (std::strtoul(LLocal.c_str() + LColon + 1, nullptr, 16) != APort) continue;
    TPortSocket LSocket;
    LSocket.Inode = LInode;
    LSocket.Uid = static_cast<uid_t>(std::strtoul(LUid.c_str(), nullptr, 10));
    // Only the listening flag is kept from the state; the sort in FindPortHolders relies on it.
    LSocket.Listening = LState == Id_ListenState;
    VSockets.push_back(LSocket);
  }
}

std::string ReadFirstLine(const std::string& APath) {
  std::ifstream LFile(APath);
  std::string LLine;
  std::getline(LFile, LLine);
  return LLine;
}

// The effective user of a process (the second number of the status file's Uid line).
uid_t ProcessUid(const std::string& APid) {
  std::ifstream LStatus("/proc/" + APid + "/status");
  std::string LLine;
  while (std::getline(LStatus, LLine)) {
    // rfind from position 0 only matches at the start, so this is a prefix test for the "Uid:"
    // line.
    if (LLine.rfind("Uid:", 0) == 0) {
      std::istringstream LIds(LLine.substr(4));
      unsigned long LReal = 0;
      unsigned long LEffective = 0;
      if (LIds >> LReal >> LEffective) return static_cast<uid_t>(LEffective);
    }
  }
  // A process that has ended, or a status file that cannot be read, gives an id that UserName
  // shows as a number unless an entry has it.
  return static_cast<uid_t>(-1);
}

}  // namespace

TLanvexPortHolders FindPortHolders(std::uint16_t APort) {
  std::vector<TPortSocket> LSockets;
  // This process's own view of the network it binds in; unlike /proc/net it stays readable
  // when only the process folders of /proc are mounted (a service's ProcSubset=pid).
  ReadTable("/proc/self/net/tcp", APort, LSockets);
  ReadTable("/proc/self/net/tcp6", APort, LSockets);
  // Stable, so within listening and non-listening sockets the table order (IPv4 before IPv6)
  // stays.
  std::stable_sort(
      LSockets.begin(), LSockets.end(),
      [](const TPortSocket& A, const TPortSocket& B) { return A.Listening && !B.Listening; });
  TLanvexPortHolders LResult;
  if (LSockets.empty()) return LResult;
  std::map<unsigned long long, std::vector<pid_t>> LByInode;
  for (const TPortSocket& LSocket : LSockets) {
    // Creates an empty pid list for each inode on the port, so the descriptor scan below matches
    // only these inodes.
    LByInode[LSocket.Inode];
    const std::string LUser = UserName(LSocket.Uid);
    if (std::find(LResult.SocketUsers.begin(), LResult.SocketUsers.end(), LUser) ==
        LResult.SocketUsers.end()) {
      LResult.SocketUsers.push_back(LUser);
    }
  }

  if (DIR* LProc = opendir("/proc")) {
    while (const dirent* LEntry = readdir(LProc)) {
      // Only folders whose name starts with 1 to 9 are processes; "self" and the rest are skipped.
      if (LEntry->d_name[0] < '1' || LEntry->d_name[0] > '9') continue;
      const std::string LFdPath = std::string("/proc/") + LEntry->d_name + "/fd";
      DIR* LFds = opendir(LFdPath.c_str());
      if (LFds == nullptr) continue;
      while (const dirent* LFd = readdir(LFds)) {
        if (LFd->d_name[0] == '.') continue;
        char LTarget[64];
        const ssize_t LLength =
            readlink((LFdPath + "/" + LFd->d_name).c_str(), LTarget, sizeof(LTarget) - 1);
        if (LLength <= 0) continue;
        // readlink does not end the text with a null, hence the room left by sizeof - 1.
        LTarget[LLength] = '\0';
        unsigned long long LInode = 0;
        if (std::sscanf(LTarget, "socket:[%llu]", &LInode) != 1) continue;
        const auto LFound = LByInode.find(LInode);
        if (LFound == LByInode.end()) continue;
        const auto LPid = static_cast<pid_t>(std::strtol(LEntry->d_name, nullptr, 10));
        std::vector<pid_t>& LPids = LFound->second;
        if (std::find(LPids.begin(), LPids.end(), LPid) == LPids.end()) LPids.push_back(LPid);
      }
      closedir(LFds);
    }
    closedir(LProc);
  }

  std::vector<pid_t> LNamed;
  std::vector<pid_t> LAll;
  for (const TPortSocket& LSocket : LSockets) {
    // A copy, because it is sorted here and the lowest pid becomes the holder.
    std::vector<pid_t> LPids = LByInode[LSocket.Inode];
    if (LPids.empty()) {
      const std::string LUser = UserName(LSocket.Uid);
      if (std::find(LResult.UnseenUsers.begin(), LResult.UnseenUsers.end(), LUser) ==
          LResult.UnseenUsers.end()) {
        LResult.UnseenUsers.push_back(LUser);
      }
      continue;
    }
    std::sort(LPids.begin(), LPids.end());
    for (pid_t LPid : LPids) {
      if (std::find(LAll.begin(), LAll.end(), LPid) == LAll.end()) LAll.push_back(LPid);
    }
    const pid_t LFirst = LPids.front();
    // One process holding several sockets on the port (its IPv4 and IPv6 bindings) is named once.
    // Because listening sockets come first, its Listening value is taken from its listening
    // socket.
    if (std::find(LNamed.begin(), LNamed.end(), LFirst) != LNamed.end()) continue;
    LNamed.push_back(LFirst);
    const std::string LPid = std::to_string(LFirst);
    TLanvexPortHolder LHolder;
    LHolder.Pid = LFirst;
    LHolder.Program = ReadFirstLine("/proc/" + LPid + "/comm");
    if (LHolder.Program.empty()) LHolder.Program = "a process";
    LHolder.User = UserName(ProcessUid(LPid));
    LHolder.Listening = LSocket.Listening;
    LResult.Holders.push_back(LHolder);
  }
  // Pids 812, 813 and 814 sharing one socket give one holder (812) and a Sharing of 3 - 1 = 2.
  LResult.Sharing = static_cast<int>(LAll.size() - LNamed.size());
  return LResult;
}

std::string PortHolderLine(std::uint16_t APort, const TLanvexPortHolders& AHolders) {
  const std::string LPort = std::to_string(APort);
  const std::string LShow = "ss -tanp 'sport = :" + LPort + "'";
  if (!AHolders.Holders.empty()) {
    std::string LLine = "port " + LPort + " is held by ";
    for (std::size_t i = 0; i < AHolders.Holders.size(); ++i) {
      const TLanvexPortHolder& LHolder = AHolders.Holders[i];
      // The last holder is joined with " and ", the others with ", ": "a, b and c".
      if (i > 0) LLine += i + 1 == AHolders.Holders.size() ? " and " : ", ";
      LLine +=
          LHolder.Program + " (pid " + std::to_string(LHolder.Pid) + ", user " + LHolder.User + ")";
    }
    if (AHolders.Sharing > 0) {
      LLine += ", shared with " + std::to_string(AHolders.Sharing) + " more process" +
               (AHolders.Sharing > 1 ? "es" : "");
    }
    return LLine;
  }
  if (!AHolders.UnseenUsers.empty()) {
    std::string LUsers;
    for (std::size_t i = 0; i < AHolders.UnseenUsers.size(); ++i) {
      if (i > 0) LUsers += " and ";
      LUsers += AHolders.UnseenUsers[i];
    }
    // Root can look into every process of this view, so a socket with no process must belong to a
    // process outside it.
    if (geteuid() == 0) {
      return "port " + LPort + " is held by a process of user " + LUsers +
             " that cannot be seen from here (it may run in another container)";
    }
    return "port " + LPort + " is held by a process of user " + LUsers +
           " that this user may not look into; as root, " + LShow + " shows it";
  }
  // Reached when the tables showed no socket on the port, or when both lists are empty.
  return "port " + LPort + " is in use, but no socket on it was found (it may have been freed " +
         "meanwhile); as root, " + LShow + " shows what uses it";
}

std::string PortHolderLine(std::uint16_t APort) {
  return PortHolderLine(APort, FindPortHolders(APort));
}

}  // namespace lanvex
