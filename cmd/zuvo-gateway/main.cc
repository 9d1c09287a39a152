// zuvo-gateway: the command line.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "config/config.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zuvo::cli::Console console{.out = std::cout, .err = std::cerr, .data_dir = zuvo::config::Dir()};
  int status = zuvo::cli::Main(args, console);
  std::cout.flush();
  return status;
}
