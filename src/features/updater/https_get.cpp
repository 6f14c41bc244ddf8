/*
 * Runs one blocking curl transfer and turns its outcome into a status or an error. A Transfer on
 * https_get's stack carries the state that curl's callbacks share: on_write checks the status, the
 * body cap and the time limits before it hands a piece to `on_data`, and on_progress checks the
 * time limits between pieces. A callback can only tell curl to stop, so it leaves the reason in
 * the Transfer, which https_get reads before curl's own result code.
 */
#include "features/updater/https_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "core/http_status.h"
#include "core/text.h"
#include "features/updater/rate_floor.h"

namespace vm::updater {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  const std::function<Status(const char*, size_t)>* on_data = nullptr;
  std::optional<Error> error;  // set when we abort the transfer ourselves
  bool rejected_status = false;
  // `url`, `limits` and `on_data` point at https_get's arguments, which outlive the transfer
  // because the call blocks.
  const std::string* url = nullptr;
  const TimeLimits* limits = nullptr;
  std::chrono::steady_clock::time_point start;
  std::optional<RateFloor> floor;
};

// The floor and the size limit, checked as bytes arrive and about once a second while
// none do; sets the transfer's error when one is passed.
bool within_limits(Transfer& t) {
  const auto now = std::chrono::steady_clock::now();
  const TimeLimits& l = *t.limits;
  if (t.floor && t.floor->missed(now)) {
    t.error = Error("request to " + *t.url + " failed: too slow: less than " + to_text_u(l.floor_bytes) +
                    " bytes/s arrived over the last " + to_fixed(l.floor_window.count() / 1000.0, 1) + " s");
    return false;
  }
  if (l.size_rate == 0) return true;
  // `received` never passes the body's cap: the limit is at most the cap's time.
  auto allowed = l.size_slack + std::chrono::milliseconds(static_cast<int64_t>(t.received * 1000 / l.size_rate));
  // With `size_rate` 1000, `size_slack` 5 s and 20000 bytes received, `allowed` is 5 + 20 = 25 s;
  // further bytes extend it.
  if (now - t.start <= allowed) return true;
  t.error = Error("request to " + *t.url + " failed: took longer than the " + to_fixed(allowed.count() / 1000.0, 1) +
                  " s allowed for " + to_text_u(t.received) + " bytes");
  return false;
}

size_t on_write(char* data, size_t, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // The flag lets https_get report this as an answer with its status, although curl itself sees a
  // write error.
  if (code < 200 || code > 299) {
    t->rejected_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // `received` never exceeds `max_bytes`, so the subtraction cannot wrap, as `received + n` might.
  // With a cap of 100 and 90 received, 10 more bytes pass and 11 fail.
  if (n > t->max_bytes - t->received) {
    t->error = Error("the answer is larger than " + std::to_string(t->max_bytes) + " bytes");
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (t->floor) t->floor->arrived(t->received, std::chrono::steady_clock::now());
  if (!within_limits(*t)) return CURL_WRITEFUNC_ERROR;
  Status s = (*t->on_data)(data, n);
  if (!s.ok()) {
    t->error = std::move(s).error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return within_limits(*static_cast<Transfer*>(p)) ? 0 : 1;
}

}  // namespace

Result<Response> https_get(const std::string& url, const HttpOptions& options, const TimeLimits& limits,
                           uint64_t max_bytes, const std::function<Status(const char*, size_t)>& on_data) {
  if (url.rfind("https://", 0) != 0) return fail(url + ": only https addresses are allowed");
  // curl's global set-up runs once per process; concurrent first calls wait here until it is done.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("request to " + url + " failed: cannot create a transfer");
  Transfer t{curl.get(), max_bytes, 0, &on_data};
  t.url = &url;
  t.limits = &limits;
  t.start = std::chrono::steady_clock::now();
  if (limits.floor_bytes > 0) t.floor.emplace(limits.floor_bytes, limits.floor_window, t.start);
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The prefix test above sees only the first address; this holds redirects to https too.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  if (limits.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // Not curl's low-speed check: it judges the rate of the last few seconds, which a burst
  // now and then keeps above any floor.
  if (t.floor || limits.size_rate > 0) {
    // curl calls the progress function only when CURLOPT_NOPROGRESS is 0.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  // Stops an answer whose announced length is over the cap before its body is read; the count in
  // on_write covers one that announces no length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velmarin-updater");
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());

  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Our own reason comes first: after an abort from a callback `rc` holds just a generic curl
  // error.
  if (t.error) return fail(std::move(*t.error));
  if (t.rejected_status) return Response{code};
  if (rc == CURLE_FILESIZE_EXCEEDED) return fail("the answer is larger than " + std::to_string(max_bytes) + " bytes");
  if (rc != CURLE_OK) {
    std::string why = curl_easy_strerror(rc);
    if (errbuf[0]) why += std::string(": ") + errbuf;
    return fail("request to " + url + " failed: " + why);
  }
  return Response{code};
}

std::string status_text(long code) {
  // The range is checked before the cast to int; code 0, for instance, comes back as "0".
  const std::string_view phrase = code >= 100 && code <= 999 ? standard_reason_phrase(static_cast<int>(code)) : "";
  if (phrase.empty()) return std::to_string(code);
  return std::to_string(code) + " " + std::string(phrase);
}

}  // namespace vm::updater
