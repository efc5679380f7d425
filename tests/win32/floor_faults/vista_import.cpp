// Imports a routine that Windows XP does not export: XP refuses to start this program.
#include <windows.h>

int main() {
  return static_cast<int>(GetTickCount64() & 1);
}
