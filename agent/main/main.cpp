#include <cstdio>

#include "version/version.h"

int main() {
  std::fputs(version::Current().String().c_str(), stdout);
  return 0;
}
