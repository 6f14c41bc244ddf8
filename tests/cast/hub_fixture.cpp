/*
 * Supplies a running cast hub for tests and turns what it does into text that can be compared. The
 * constructor opens a fresh catalog, subscribes to the bus, installs the recording commander and
 * only then starts two threads on the io_context. Commands sent by the hub are written down as
 * lines on those threads and collected by the test through take(), so a mutex guards the record.
 * Teardown goes the other way: outstanding work ends before the threads are joined.
 */
#include "hub_fixture.h"

#include <cmath>

#include <gtest/gtest.h>

#include "cast/discovery.h"
#include "core/text.h"
#include "library/catalog_fixture.h"
#include "support/wait.h"

namespace vm::test {

namespace {

// Trailing zeros go first, then a bare point: 95.5 is formatted as "95.500" and ends as "95.5", 42
// goes from "42.000" to "42". The point stops the loop, so the zeros of a number such as 600 are
// kept.
std::string number(double v) {
  std::string s = to_fixed(v, 3);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string describe_command(const std::string& device_id, const DeviceCommand& command) {
  struct Visit {
    std::string operator()(const LoadCommand& c) const {
      std::string out = "Load " + c.url + " " + c.title;
      if (c.start_secs > 0) out += " from " + number(c.start_secs);
      if (c.duration_secs) out += " of " + number(std::round(*c.duration_secs));
      if (c.stream_start_secs > 0) out += " stream from " + number(c.stream_start_secs);
      return out;
    }
    std::string operator()(const ResumeCommand&) const { return "Resume"; }
    std::string operator()(const PauseCommand&) const { return "Pause"; }
    std::string operator()(const StopCommand&) const { return "Stop"; }
    std::string operator()(const SeekCommand& c) const { return "Seek " + number(c.seconds); }
    std::string operator()(const VolumeCommand& c) const { return "Volume " + number(c.level); }
  };
  return device_id + " " + std::visit(Visit{}, command);
}

boost::asio::awaitable<CastOutcome> RecordingCommander::send(CastDevice device, DeviceCommand command) {
  std::optional<CastError> refusal;
  {
    std::lock_guard lock(mutex_);
    // The command is recorded before the refusal is looked at, so a refused command still shows up
    // in take().
    sent_.push_back(describe_command(device.id, command));
    refusal = refusal_;
  }
  if (refusal) co_return fail(*refusal);
  co_return CastOutcome{};
}

std::vector<std::string> RecordingCommander::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(sent_, {});
}

// The refusal stays in force for every later command until another call replaces it; nullopt lifts
// it.
void RecordingCommander::refuse_with(std::optional<CastError> error) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
}

CastDevice make_device(CastProtocol protocol, std::string address, std::string name) {
  return new_cast_device(protocol, std::move(name), std::move(address));
}

HubFixture::HubFixture() {
  db = std::make_shared<Database>(open_fresh_catalog(data_dir));
  watcher.emplace(bus.subscribe());
  hub->use_commander(commander);
  // The URLs then hold the server address the test gives, whatever this host's routes.
  hub->use_route_lookup([](Ipv4) { return std::optional<Ipv4>(); });
  // With two threads one operation can go on while another occupies a thread.
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
}

HubFixture::~HubFixture() {
  // Tasks a test leaves running (a pool call whose answer comes back to this context)
  // must end before the context goes: stopped at once, a pool thread later completed
  // into a destroyed context. run() returns by itself once they are done.
  work.reset();
  wait_until([this] { return io.stopped(); }, std::chrono::seconds(10), std::chrono::milliseconds(5));
  // This matters only if the wait above ran out, since otherwise the context has stopped already;
  // without it the joins could then hang.
  io.stop();
  for (auto& t : threads) t.join();
}

void HubFixture::add_device(const CastDevice& d) { hub->add_device(d); }

void HubFixture::exec(const std::string& sql) { exec_ok(*db, sql); }

std::string HubFixture::query(const std::string& sql) { return query_list(*db, sql); }

std::vector<std::string> HubFixture::events() {
  std::vector<std::string> out;
  for (;;) {
    BusMessage m = watcher->try_receive();
    // Anything other than a text message ends the collection, so the call does not wait for
    // further events.
    if (m.kind != BusMessage::Kind::Text) return out;
    out.push_back(*m.text);
  }
}

}  // namespace vm::test
