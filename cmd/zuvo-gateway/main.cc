// zuvo-gateway: the command line.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "serve";
  if (cmd == "version") {
    std::printf("zuvo-gateway %s\n", ZUVO_VERSION);
    return 0;
  }
  std::fprintf(stderr, "zuvo-gateway: %s is not available yet\n", argv[argc > 1 ? 1 : 0]);
  return 2;
}
