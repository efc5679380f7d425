// zuno: the command-line front end of the ZUNO manager.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "zuno - configure and update the ZUNO adapter from the terminal\n"
    "\n"
    "usage: zuno COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  help                 show this text\n";

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first, because without arguments argv[1] is null and must not reach
  // strcmp.
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 ||
      std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
    // Running zuno bare prints the same help but counts as wrong usage, hence status 2.
    return argc < 2 ? 2 : 0;
  }
  std::fprintf(stderr, "zuno: unknown command '%s' (see zuno --help)\n", argv[1]);
  return 2;
}
