#include "support/test_env.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/subprocess.h"

namespace fs = std::filesystem;

namespace vm::test {

namespace {
std::string g_root;
std::atomic<int> g_counter{0};
}  // namespace

void set_test_root(const std::string& root) { g_root = root; }

const std::string& test_root() { return g_root; }

std::string make_temp_dir(const std::string& prefix) {
  std::string dir = g_root + "/" + prefix + std::to_string(g_counter.fetch_add(1));
  fs::create_directories(dir);
  return dir;
}

void write_file(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool have_root() { return geteuid() == 0; }

bool have_program(const std::string& name) { return find_executable(name).has_value(); }

std::string source_dir() { return VELMARIN_SOURCE_DIR; }
std::string binary_dir() { return VELMARIN_BINARY_DIR; }

}  // namespace vm::test
