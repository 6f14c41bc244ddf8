#include "cast/http_client.h"

#include <curl/curl.h>
#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "core/http_status.h"
#include "core/text.h"
#include "global_state/blocking_pool.h"

namespace vm {

namespace {

struct CurlEasy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlEasy() {
    curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

struct BodySink {
  std::string data;
  bool too_large = false;
};

size_t write_body(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->data.size() + n > kMaxResponseBody) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->data.append(ptr, n);
  return n;
}

CURLcode global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

std::string curl_error_text(CURLcode rc, const char* errbuf) {
  if (errbuf && errbuf[0]) return errbuf;
  return curl_easy_strerror(rc);
}

// The transfer reached no renderer that answered, as opposed to a URL refused here.
bool no_answer(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return true;
    default: return false;
  }
}

Unexpected<HttpFailure> http_failure(std::string text, bool nobody = false) { return {HttpFailure{std::move(text), nobody}}; }

// The charset parameter of a Content-Type, lower-cased and unquoted; "" when none.
std::string charset_of(std::string_view content_type) {
  const std::string lower = ascii_lower(content_type);
  size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view v = std::string_view(lower).substr(at + 8);
  if (!v.empty() && v.front() == '"') {
    v.remove_prefix(1);
    v = v.substr(0, v.find('"'));
  } else {
    v = v.substr(0, v.find_first_of("; \t"));
  }
  return std::string(v);
}

// Decodes `bytes` from `charset` to UTF-8, each undecodable byte becoming U+FFFD.
// nullopt when iconv does not know the charset.
std::optional<std::string> decode_charset(const std::string& bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return lossy_utf8(out);
}

}  // namespace

Result<std::string, std::string> HttpResponse::text() const {
  if (body_error) return text_failure(*body_error);
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return lossy_utf8(body);
  if (auto decoded = decode_charset(body, charset)) return std::move(*decoded);
  return lossy_utf8(body);
}

Result<HttpResponse, HttpFailure> DeviceHttpClient::perform(const HttpRequest& request) const {
  if (global_init() != CURLE_OK) return http_failure(curl_easy_strerror(global_init()));
  CurlEasy easy;
  if (!easy.handle) return http_failure("cannot create an HTTP transfer");
  CURL* h = easy.handle;
  char errbuf[CURL_ERROR_SIZE] = {};
  BodySink sink;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Renderers are on the LAN: the system's and the environment's proxies never apply.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A location or control URL comes from the network: file://, gopher:// and the like
  // are refused, and no redirect is followed.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals_ascii(name, "content-type")) has_content_type = true;
    const std::string line = name + ": " + value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  if (request.method == HttpRequest::Method::Post) {
    // Set explicitly, also when empty: without a body libcurl reads standard input.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    // No form content type where the caller gives none, and no "100 Continue" round
    // trip that renderers do not answer.
    if (!has_content_type) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
    easy.headers = curl_slist_append(easy.headers, "Expect:");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && status == 0) return http_failure(curl_error_text(rc, errbuf), no_answer(rc));

  HttpResponse response;
  response.status = static_cast<int>(status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
    response.content_type = content_type;
  if (sink.too_large)
    response.body_error = "response body exceeds " + to_text_u(kMaxResponseBody) + " bytes";
  else if (rc != CURLE_OK)
    response.body_error = curl_error_text(rc, errbuf);
  response.body = std::move(sink.data);
  return response;
}

boost::asio::awaitable<Result<HttpResponse, HttpFailure>> DeviceHttpClient::send(HttpRequest request) const {
  // A copy of the client: the task may outlive the caller's handle.
  auto work = [client = *this, request = std::move(request)]() { return client.perform(request); };
  auto failed = [](std::string_view what) { return http_failure("HTTP task: " + std::string(what)); };
  auto op = run_blocking_or(device_pool(), std::move(work), failed);
  co_return co_await std::move(op);
}

Result<DeviceHttpClientHandle, std::string> build_device_http_client(DeviceHttpOptions options) {
  if (const CURLcode rc = global_init(); rc != CURLE_OK) return text_failure(curl_easy_strerror(rc));
  return DeviceHttpClientHandle(std::make_shared<const DeviceHttpClient>(options));
}

Result<DeviceHttpClientHandle, CastError> device_http_client() {
  // Leaked on purpose: detached tasks may still use it at exit.
  static auto* mutex = new std::mutex;
  static auto* shared = new DeviceHttpClientHandle;
  {
    std::lock_guard lock(*mutex);
    if (*shared) return *shared;
  }
  auto built = build_device_http_client();
  if (!built) return fail(CastError::protocol(built.error()));
  std::lock_guard lock(*mutex);
  if (!*shared) *shared = std::move(built).value();
  return *shared;
}

std::string_view http_reason_phrase(int status) {
  const std::string_view phrase = standard_reason_phrase(status);
  return phrase.empty() ? "<unknown status code>" : phrase;
}

}  // namespace vm
