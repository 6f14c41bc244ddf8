// Replay driver for the fuzz targets when libFuzzer is not in use: runs every file in
// the seed directory, then mutated copies of them and random inputs (fixed seed,
// bounded count), so a crash on hostile input fails the ordinary test run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  if (argc > 1 && std::filesystem::is_directory(argv[1])) {
    for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
      std::ifstream f(e.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  seeds.emplace_back();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  std::mt19937 rng(1234);
  const int rounds = 20000;
  for (int i = 0; i < rounds; ++i) {
    std::string input = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits; ++k) {
      switch (rng() % 4) {
        case 0: if (!input.empty()) input[rng() % input.size()] = static_cast<char>(rng()); break;
        case 1: input.insert(input.begin() + (input.empty() ? 0 : rng() % input.size()), static_cast<char>(rng())); break;
        case 2: if (!input.empty()) input.erase(rng() % input.size(), 1 + rng() % 4); break;
        case 3: if (!input.empty()) input.resize(rng() % input.size()); break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%zu seeds, %d mutated inputs: no crash\n", seeds.size(), rounds);
  return 0;
}
