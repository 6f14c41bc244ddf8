// Renderer XML into the description, SOAP reply and property-list readers, with the
// properties that must hold for any input: resolved control URLs stay on the renderer's
// host and every number read is finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cast/airplay.h"
#include <boost/url/parse.hpp>

#include "cast/dlna/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vm;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::string kLocation = "http://192.168.1.5:49152/dev/description.xml";
  if (auto services = parse_device_description(text)) {
    DlnaDescription d{kLocation, boost::urls::url(kLocation), *services, nullptr};
    for (const DlnaService& s : d.services) {
      auto url = control_url_for(d, s);
      if (url && !boost::urls::parse_uri(*url)) std::abort();
      if (url && boost::urls::url(*boost::urls::parse_uri(*url)).encoded_host() != "192.168.1.5") std::abort();
    }
  }
  if (auto p = read_position_info(text)) {
    if (!std::isfinite(p->position_secs)) std::abort();
    if (p->duration_secs && !std::isfinite(*p->duration_secs)) std::abort();
  }
  (void)read_transport_state(text);
  for (const char* key : {"position", "duration", "rate"})
    if (auto n = plist_number(text, key); n && !std::isfinite(*n)) std::abort();
  if (auto s = parse_hms(text); s && !std::isfinite(*s)) std::abort();
  return 0;
}
