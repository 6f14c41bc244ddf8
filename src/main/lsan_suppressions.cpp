// Sanitizer builds: the toolkit's process-long allocations are not ours to report.
// Linked as an object into the program and the window tests (the sanitizer runtime
// looks the function up by name, so it must not sit in a static library).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libfontconfig\nleak:libpango\n"
         "leak:libcairo\nleak:libharfbuzz\nleak:libgdk_pixbuf\nleak:libatk\nleak:libX11\nleak:libEGL\n"
         "leak:libdbus\nleak:libsoup\nleak:libayatana\nleak:libdbusmenu\n";
}
