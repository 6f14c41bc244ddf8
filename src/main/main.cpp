/*
 * Prepares process-wide descriptor and signal state, then hands the arguments to app_main, which
 * does not return.
 */
#include <string>
#include <vector>

#include "main/app_main.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  vm::ensure_standard_descriptors();
  vm::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  vm::app_main(std::move(args));
}
