// The fixed unit of bench/build/loop.sh: a small source with the standard headers most of
// ours include. Every figure of the loop is a ratio to this compile, measured in the same
// run, so that the machine's load cancels out. Do not change it: old ratios would lie.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

std::map<std::string, int> count_words(const std::vector<std::string>& words) {
  std::map<std::string, int> counts;
  for (const auto& w : words) ++counts[w];
  return counts;
}

std::vector<std::string> sorted_unique(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}
