/*
 * Hands the process to qxr::run, whose result becomes main's exit code.
 */
#include "app/run.h"

int main() {
  return qxr::run();
}
