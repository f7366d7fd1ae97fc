// Who holds a TCP port that could not be bound: the kernel's socket tables of this network
// (/proc/self/net/tcp and tcp6) give the sockets on the port with their owner and inode; the
// processes' descriptors (/proc/<pid>/fd) give the programs that hold those sockets. Both
// programs add the answer to the bind failure "Address and port are already in use".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lanvex {

struct TLanvexPortHolder {
  pid_t Pid = 0;
  std::string Program;  // the process's command name, as ps and ss show it
  std::string User;     // its effective user's name, or the number when it has none
  bool Listening = false;
};

struct TLanvexPortHolders {
  // Sockets of the tables on the port (listening ones first), by owner.
  std::vector<std::string> SocketUsers;
  // Owners of sockets on the port whose process this process could not look into.
  std::vector<std::string> UnseenUsers;
  // The processes holding them: for each socket, its first holder by pid (the parent of a
  // program that shares its socket with its workers), listening sockets first.
  std::vector<TLanvexPortHolder> Holders;
  // Further processes that share one of those sockets.
  int Sharing = 0;
};

// Reads the tables and the processes this user may look into. Never raises: what cannot be
// read is left out.
TLanvexPortHolders FindPortHolders(std::uint16_t APort);

// One line for a port that is in use, e.g. "port 80 is held by nginx (pid 812, user
// www-data)"; when the holder cannot be seen, says so and names the command that shows it.
std::string PortHolderLine(std::uint16_t APort, const TLanvexPortHolders& AHolders);
std::string PortHolderLine(std::uint16_t APort);

}  // namespace lanvex
