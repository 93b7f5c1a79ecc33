#include "tessaran/globals.hpp"

int main() {
  tessaran::initGlobals();
  return 0;
}
