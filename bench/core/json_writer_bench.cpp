// Our JSON writer on a catalog-entry-sized record against nlohmann::json::dump of the
// same record prepared as a JSON value beforehand; prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"

namespace {

struct Progress {
  int64_t episode;
  double position_secs;
  int64_t updated_at;
};

struct Movie {
  int64_t id = 1842;
  std::optional<std::string> title = "The Long Voyage Home (1940) \"Director's Cut\"";
  std::string relative_path = "/Classics/The Long Voyage Home (1940)/The Long Voyage Home.mkv";
  int64_t place_id = 3;
  std::string path = "/home/user/Videos/Classics/The Long Voyage Home (1940)/The Long Voyage Home.mkv";
  std::optional<double> duration = 6251.498;
  std::optional<std::string> cover = "/home/user/.local/share/app/cover/1842.jpg";
  std::optional<std::string> children_json = R"(["/S01E01.mkv","/S01E02.mkv","/S01E03.mkv"])";
  int64_t added_at = 1765432100;
  std::optional<std::string> container = "mkv";
  std::optional<std::string> video_codec = "h264";
  std::optional<std::string> audio_codec = "aac";
  std::optional<int64_t> width = 1920;
  std::optional<int64_t> height = 1080;
  std::optional<std::string> playability = "remux";
  std::vector<Progress> progress = {{1, 1312.25, 1765432200}, {2, 0.5, 1765432300}, {3, 4021.0, 1765432400}};
};

std::string write_ours(const Movie& m) {
  vm::json::Writer w(512);
  w.begin_object()
      .member("id", m.id)
      .member("title", m.title)
      .member("relativePath", m.relative_path)
      .member("placeId", m.place_id)
      .member("path", m.path)
      .member("duration", m.duration)
      .member("cover", m.cover)
      .member("childrenJson", m.children_json)
      .member("addedAt", m.added_at)
      .member("container", m.container)
      .member("videoCodec", m.video_codec)
      .member("audioCodec", m.audio_codec)
      .member("width", m.width)
      .member("height", m.height)
      .member("playability", m.playability)
      .key("progress")
      .begin_array();
  for (const auto& p : m.progress)
    w.begin_object()
        .member("episode", p.episode)
        .member("positionSecs", p.position_secs)
        .member("updatedAt", p.updated_at)
        .end_object();
  w.end_array().end_object();
  return w.take();
}

template <class J>
J as_nlohmann(const Movie& m) {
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
  const Movie m;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = write_ours(m);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_OurWriter);

template <class J>
void BM_NlohmannDump(benchmark::State& state) {
  const J j = as_nlohmann<J>(Movie{});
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
BENCHMARK(BM_NlohmannDump<nlohmann::json>)->Name("BM_NlohmannDump/json");

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Both writers must produce the same text, or the comparison means nothing.
  const Movie m;
  if (write_ours(m) != as_nlohmann<nlohmann::ordered_json>(m).dump()) {
    std::fprintf(stderr, "texts differ:\n%s\n%s\n", write_ours(m).c_str(),
                 as_nlohmann<nlohmann::ordered_json>(m).dump().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.ns_["BM_OurWriter"];
  for (const char* ref : {"BM_NlohmannDump/ordered_json", "BM_NlohmannDump/json"}) {
    auto it = reporter.ns_.find(ref);
    if (ours > 0 && it != reporter.ns_.end())
      std::printf("ours / %s = %.2f (below 1: ours is faster)\n", ref, ours / it->second);
  }
  benchmark::Shutdown();
  return 0;
}
