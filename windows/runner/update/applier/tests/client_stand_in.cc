// A stand-in for a running desktop client in the portable apply tests: runs until the pipe at
// descriptor 3 is closed by the test, then ends.
#include <unistd.h>

int main() {
  char byte = 0;
  while (::read(3, &byte, 1) > 0) {
  }
  return 0;
}
