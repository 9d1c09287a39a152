// zuvo-gateway: the command line.
#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/open_files.h"
#include "cli.h"
#include "config/config.h"

namespace {

// glibc gives each new thread its own heap arena, up to eight per core. With a thread per client
// connection, memory freed in one arena (a record the writer thread drops) is not reused by the
// others, so resident memory crept up with every new busy connection. A few arenas keep that
// bounded; fewer than this made 64 busy connections queue on the arena locks. MALLOC_ARENA_MAX
// still overrides it.
constexpr int kMallocArenas = 8;

void tuneAllocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
}

// The soft limit on open files that shells and service managers start with (1,024) is a few
// hundred streams; the hard one is what the system grants. Raised as Go programs do; where it
// cannot be, the server keeps descriptors in reserve within the soft one.
void raiseOpenFileLimit() { (void)zuvo::openfiles::RaiseLimit(); }

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  raiseOpenFileLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zuvo::cli::Console console{.out = std::cout, .err = std::cerr, .data_dir = zuvo::config::Dir()};
  int status = zuvo::cli::Main(args, console);
  std::cout.flush();
  return status;
}
