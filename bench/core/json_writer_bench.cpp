// A catalog entry written as the library writes it, against nlohmann::json::dump of the
// same record prepared as a JSON value beforehand; prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/catalog.h"

namespace {

// A catalog entry with every member set, as the library lists it.
vm::Movie sample_movie() {
  vm::Movie m;
  m.id = 1842;
  // The quotes in the title make both writers take their escaping path.
  m.title = "The Long Voyage Home (1940) \"Director's Cut\"";
  m.relative_path = "/Classics/The Long Voyage Home (1940)/The Long Voyage Home.mkv";
  m.place_id = 3;
  m.path = "/home/user/Videos/Classics/The Long Voyage Home (1940)/The Long Voyage Home.mkv";
  m.duration = 6251.498;
  m.cover = "/home/user/.local/share/app/cover/1842.jpg";
  // A string that itself holds JSON. It is written as a string value, so each of its quotes has to
  // be escaped.
  m.children_json = R"(["/S01E01.mkv","/S01E02.mkv","/S01E03.mkv"])";
  m.added_at = 1765432100;
  m.container = "mkv";
  m.video_codec = "h264";
  m.audio_codec = "aac";
  m.width = 1920;
  m.height = 1080;
  m.playability = "remux";
  m.progress = {{.episode = 1, .position_secs = 1312.25, .updated_at = 1765432200},
                {.episode = 2, .position_secs = 0.5, .updated_at = 1765432300},
                {.episode = 3, .position_secs = 4021.0, .updated_at = 1765432400}};
  return m;
}

// Reads the optional members without checking them, so it fits only a record with all of them set,
// like the sample. With ordered_json the order of the assignments is the order of the output, and
// it must match serialize_movie or the comparison in main fails.
template <class J>
J as_nlohmann(const vm::Movie& m) {
  J j;
  j["id"] = m.id;
  j["title"] = *m.title;
  j["relativePath"] = m.relative_path;
  j["placeId"] = m.place_id;
  j["path"] = m.path;
  j["duration"] = *m.duration;
  j["cover"] = *m.cover;
  j["childrenJson"] = *m.children_json;
  j["addedAt"] = m.added_at;
  j["container"] = *m.container;
  j["videoCodec"] = *m.video_codec;
  j["audioCodec"] = *m.audio_codec;
  j["width"] = *m.width;
  j["height"] = *m.height;
  j["playability"] = *m.playability;
  J progress = J::array();
  for (const auto& p : m.progress) {
    J row;
    row["episode"] = p.episode;
    row["positionSecs"] = p.position_secs;
    row["updatedAt"] = p.updated_at;
    progress.push_back(std::move(row));
  }
  j["progress"] = std::move(progress);
  return j;
}

void BM_OurWriter(benchmark::State& state) {
  const vm::Movie m = sample_movie();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = vm::serialize_movie(m);
    bytes += s.size();
    // Keeps the compiler from dropping a string that nobody reads.
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_OurWriter);

// The JSON value is built before the loop, so only dump() is timed and not the conversion from the
// record.
template <class J>
void BM_NlohmannDump(benchmark::State& state) {
  const J j = as_nlohmann<J>(sample_movie());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = j.dump();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// ordered_json keeps the member order as ours does; json sorts the keys.
BENCHMARK(BM_NlohmannDump<nlohmann::ordered_json>)->Name("BM_NlohmannDump/ordered_json");
// The names given here are the keys main looks up for the ratios, so both places must change
// together.
BENCHMARK(BM_NlohmannDump<nlohmann::json>)->Name("BM_NlohmannDump/json");

// Prints as the console reporter does and also keeps the CPU time of each benchmark for main.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Only iteration runs are kept, not aggregates such as mean or median. If a benchmark is
    // repeated, the last run overwrites the earlier ones.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Both writers must produce the same text, or the comparison means nothing.
  const vm::Movie m = sample_movie();
  if (vm::serialize_movie(m) != as_nlohmann<nlohmann::ordered_json>(m).dump()) {
    std::fprintf(stderr, "texts differ:\n%s\n%s\n", vm::serialize_movie(m).c_str(),
                 as_nlohmann<nlohmann::ordered_json>(m).dump().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // If a filter left our benchmark out, operator[] yields 0, and the ours > 0 test below then
  // skips the ratios.
  const double ours = reporter.ns_["BM_OurWriter"];
  for (const char* ref : {"BM_NlohmannDump/ordered_json", "BM_NlohmannDump/json"}) {
    // A reference that did not run is skipped. With 600 ns for ours and 1200 ns for the reference,
    // 0.50 is printed.
    auto it = reporter.ns_.find(ref);
    if (ours > 0 && it != reporter.ns_.end())
      std::printf("ours / %s = %.2f (below 1: ours is faster)\n", ref, ours / it->second);
  }
  benchmark::Shutdown();
  return 0;
}
