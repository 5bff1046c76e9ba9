// The kernel's TCP socket tables (/proc/net/tcp and tcp6), row by row, for
// the Linux stand-ins that ask who owns a socket.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kv {

struct procTcpRow {
  std::string local, remote;  // "0100007F:BB81": the address words and the port, in hex
  int state = 0;              // 0x0A listening, 6 TIME_WAIT
  unsigned uid = 0;
  unsigned long inode = 0;  // 0 for a socket nobody holds any more
};

// Calls each with every well-formed row of one table file until it
// returns false.
template <class F>
void forEachProcTcpRow(const char* file, F&& each) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, st, queues, timer, retr;
    procTcpRow r;
    unsigned long timeout = 0;
    if (!(f >> sl >> r.local >> r.remote >> st >> queues >> timer >> retr >> r.uid >> timeout >> r.inode)) continue;
    r.state = static_cast<int>(std::strtol(st.c_str(), nullptr, 16));
    if (!each(r)) return;
  }
}

}  // namespace kv
