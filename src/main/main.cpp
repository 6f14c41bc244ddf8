#include <cstdio>

int main() {
  std::printf("velmarin %s\n", VELMARIN_VERSION);
  return 0;
}
