/*
 * Builds the table of renderer kinds at compile time and answers lookups from it. The switch in
 * driver_row is probed with each value the enum's underlying type can hold, once to count the rows
 * and once to store them, so the table has no gaps and follows numeric order. A lookup scans that
 * table and falls back to a row whose coroutines fail, so callers may call through the pointers
 * without a null check.
 */
#include "cast/renderer_driver.h"

#include <array>
#include <limits>
#include <optional>
#include <type_traits>

#include "cast/airplay.h"
#include "cast/chromecast.h"
#include "cast/dlna/control.h"

// driver_row's switch is the table: a kind of CastProtocol without its row is an error
// in every build, not only in those with -Werror.
#pragma GCC diagnostic error "-Wswitch"

namespace vm {

namespace {

// No default: a kind added to CastProtocol and not here fails to compile.
constexpr std::optional<RendererDriver> driver_row(CastProtocol kind) {
  switch (kind) {
    case CastProtocol::Dlna:
      return RendererDriver{.kind = kind,
                            .command = dlna_command,
                            .poll = dlna_poll,
                            .address = AddressForm::DescriptionUrl,
                            .end_blip = true};
    case CastProtocol::Chromecast:
      return RendererDriver{.kind = kind,
                            .command = chromecast_command,
                            .poll = chromecast_poll,
                            .mdns_service = "_googlecast._tcp.local.",
                            .mdns_name_key = "fn",
                            .hls_stream = true};
    case CastProtocol::Airplay:
      return RendererDriver{.kind = kind,
                            .command = airplay_command,
                            .poll = airplay_poll,
                            .mdns_service = "_airplay._tcp.local.",
                            .capabilities = {.volume = false}};
  }
  // Reached by values that name no kind; the empty result is how the two loops below skip them.
  return std::nullopt;
}

using KindValue = std::underlying_type_t<CastProtocol>;
// Held as unsigned because a loop counter of the narrow type would wrap at its own maximum and
// never end.
constexpr unsigned kLastValue = std::numeric_limits<KindValue>::max();

constexpr size_t kKindCount = [] {
  size_t n = 0;
  for (unsigned v = 0; v <= kLastValue; ++v) n += driver_row(static_cast<CastProtocol>(v)).has_value() ? 1 : 0;
  return n;
}();

constexpr std::array<RendererDriver, kKindCount> kDrivers = [] {
  std::array<RendererDriver, kKindCount> rows{};
  // Advances only on a value that has a row, so it ends exactly at kKindCount.
  size_t i = 0;
  for (unsigned v = 0; v <= kLastValue; ++v)
    if (auto row = driver_row(static_cast<CastProtocol>(v))) rows[i++] = *row;
  return rows;
}();

boost::asio::awaitable<CastOutcome> refuse_command(CastDevice, DeviceCommand) {
  co_return fail(CastError::protocol("unknown renderer protocol"));
}

boost::asio::awaitable<Result<PlaybackStatus, CastError>> refuse_poll(CastDevice) {
  co_return fail(CastError::protocol("unknown renderer protocol"));
}

constexpr RendererDriver kNoKind{.command = refuse_command, .poll = refuse_poll};

}  // namespace

// The reference points to static storage, so it may be kept, also when it is the fallback row.
const RendererDriver& renderer_driver(CastProtocol kind) {
  for (const RendererDriver& d : kDrivers)
    if (d.kind == kind) return d;
  return kNoKind;
}

std::span<const RendererDriver> renderer_drivers() { return kDrivers; }

}  // namespace vm
