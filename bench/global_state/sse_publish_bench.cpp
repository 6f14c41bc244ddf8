// sse_publish with 0, 100 and 1000 open but stalled receivers: the cost of a publish
// must not grow with the number of receivers, and what the bus holds is bounded by its
// ring however many texts go through. For comparison, the cost when every receiver is
// waiting and must be woken.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <vector>

#include "global_state/sse_event.h"

namespace {

vm::SseEvent cast_event(int64_t i) {
  vm::CastState s;
  s.device_id = "chromecast:192.168.1.40:8009";
  s.device_name = "Living Room";
  s.movie_id = 1842;
  s.title = "The Long Voyage Home";
  s.playing = true;
  s.position_secs = 12.5 + static_cast<double>(i);
  s.mode = "direct";
  return vm::SseCast{s};
}

void BM_SsePublish(benchmark::State& state) {
  vm::SseBus bus;
  std::vector<vm::SseBus::Receiver> receivers;
  for (int64_t i = 0; i < state.range(0); ++i) receivers.push_back(bus.subscribe());
  // Receivers that found the ring empty once are woken by the next send; then they stall.
  for (auto& r : receivers) (void)r.try_receive();
  const vm::SseEvent event = cast_event(0);
  vm::sse_publish(bus, event);
  const size_t heap_before = mallinfo2().uordblks;
  for (auto _ : state) vm::sse_publish(bus, event);
  const double held = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_before);
  state.counters["heap_growth_bytes"] = held;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SsePublish)->Arg(0)->Arg(100)->Arg(1000);

// The other end of the scale: every receiver is caught up and waiting, so each publish
// also wakes every one of them (the receivers catch up outside the timed part).
void BM_SsePublishToWaitingReceivers(benchmark::State& state) {
  vm::SseBus bus;
  std::vector<vm::SseBus::Receiver> receivers;
  for (int64_t i = 0; i < state.range(0); ++i) receivers.push_back(bus.subscribe());
  const vm::SseEvent event = cast_event(0);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& r : receivers)
      while (r.try_receive().kind == vm::BusMessage::Kind::Text) {
      }
    state.ResumeTiming();
    vm::sse_publish(bus, event);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SsePublishToWaitingReceivers)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
