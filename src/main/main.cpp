#include <string>
#include <vector>

#include "main/app_main.h"
#include "main/startup.h"

// Sanitizer builds: the toolkit's process-long allocations are not ours to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libfontconfig\nleak:libpango\n"
         "leak:libcairo\nleak:libharfbuzz\nleak:libgdk_pixbuf\nleak:libatk\nleak:libX11\nleak:libEGL\n"
         "leak:libdbus\nleak:libsoup\n";
}

int main(int argc, char** argv) {
  vm::ensure_standard_descriptors();
  vm::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  vm::app_main(std::move(args));
}
