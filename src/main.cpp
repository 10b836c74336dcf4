#include "lib/run.h"

int main() {
  return qxr::run();
}
