// Per-test environment: each test runs with its own HOME, XDG_* and TMPDIR under a
// fresh temporary directory that is removed afterwards.
#pragma once

#include <string>

namespace vm::test {

// The current test's private root (HOME lives below it).
const std::string& test_root();
// A new empty directory below the test root.
std::string make_temp_dir(const std::string& prefix = "d");
// Writes a file (parents created).
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Skips the current test unless running as root (network namespaces, ports).
bool have_root();
bool have_program(const std::string& name);
// Permission tests: as root, runs the current test again in a child under `setpriv` as
// the unprivileged user nobody (with its own test directories) and reports the child's
// failures here; answers true when the caller must skip its own body then. Answers
// false (run the body) when not root or inside that child.
bool ran_as_unprivileged_user();
// Source and build trees, for fixtures and helper executables.
std::string source_dir();
std::string binary_dir();

}  // namespace vm::test

// Skip with a reason when a requirement is missing; CI installs everything.
#define VM_REQUIRE_ROOT()                                                 \
  do {                                                                    \
    if (!::vm::test::have_root()) GTEST_SKIP() << "needs root";           \
  } while (0)
#define VM_REQUIRE_PROGRAM(p)                                             \
  do {                                                                    \
    if (!::vm::test::have_program(p)) GTEST_SKIP() << "needs " << (p);    \
  } while (0)
