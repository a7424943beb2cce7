// Temporary entry point until the command line lands.
#include <cstdio>

int main() {
  std::fputs("zelk: command line not built yet\n", stderr);
  return 2;
}
