/*
 * Turns an application page's URI into a request to the development server and answers the scheme
 * request with what comes back. serve_dev_page returns once the fetch is queued. on_dev_response
 * later takes over the DevFetch, finishes the request on either branch and drops both references.
 * HTML goes through complete_page and leaves with its own policy, while other types keep their
 * bytes and get none.
 */
#include "shell/dev_pages.h"

#include <boost/url/parse.hpp>

#include "core/text.h"
#include "shell/bridge_script.h"
#include "shell/context.h"

#ifdef VELMARIN_DEV_PAGES
#include "shell/shell_impl.h"
#endif

namespace vm::shell {

// Path and query are copied still encoded, so percent escapes reach the server unchanged. The base
// loses its trailing slashes first: "base/" and "/a.css?v=1" give "base/a.css?v=1". An empty path
// becomes "/", and a fragment is left out.
std::optional<std::string> dev_page_url(std::string_view dev_url, std::string_view page_uri) {
  if (!is_app_page_uri(page_uri)) return std::nullopt;
  auto u = boost::urls::parse_uri(page_uri);
  std::string out(trim_trailing_slashes(dev_url));
  std::string_view path = u->encoded_path();
  out += path.empty() ? "/" : path;
  if (u->has_query()) out.append("?").append(u->encoded_query());
  return out;
}

#ifdef VELMARIN_DEV_PAGES
namespace {

// Owns one reference to `req` and one to `msg` until the answer. The url and policy are copies
// because the caller's references may be gone by then.
struct DevFetch {
  WebKitURISchemeRequest* req;
  SoupMessage* msg;
  std::string url;
  CspPolicy policy;
  std::function<uint64_t()> next_nonce;
};

SoupSession* dev_session() {
  static SoupSession* session = soup_session_new();
  return session;
}

void on_dev_response(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DevFetch> f(static_cast<DevFetch*>(data));
  GError* err = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &err);
  // No body means the transfer itself failed. An HTTP error such as 404 normally has a body and
  // takes the other branch with its own status.
  if (!body) {
    std::string why = err ? err->message : "no answer";
    if (err) g_error_free(err);
    finish_scheme_request(f->req, 502, "text/plain",
                          "development server unreachable at " + f->url + ": " + why +
                              " (run `npm run dev` in ui/)",
                          nullptr);
  } else {
    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
    // An empty body may give a null pointer, hence the "" with size 0. The string is a copy, so
    // the GBytes can go right after.
    std::string text(bytes ? bytes : "", size);
    g_bytes_unref(body);
    // libsoup returns the type without its parameters, so "text/html; charset=utf-8" still equals
    // "text/html" below.
    const char* type = soup_message_headers_get_content_type(soup_message_get_response_headers(f->msg), nullptr);
    std::string mime = type ? type : "application/octet-stream";
    int status = static_cast<int>(soup_message_get_status(f->msg));
    if (mime == "text/html") {
      CompletedPage page = complete_page(std::move(text), f->policy, {}, f->next_nonce);
      finish_scheme_request(f->req, status, mime, std::move(page.body), &page.policy);
    } else {
      finish_scheme_request(f->req, status, mime, std::move(text), nullptr);
    }
  }
  g_object_unref(f->msg);
  g_object_unref(f->req);
}

}  // namespace

void serve_dev_page(WebKitURISchemeRequest* req, const std::string& dev_url, const CspPolicy& policy,
                    std::function<uint64_t()> next_nonce) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::optional<std::string> url = dev_page_url(dev_url, uri ? uri : "");
  SoupMessage* msg = url ? soup_message_new("GET", url->c_str()) : nullptr;
  // Covers both a URI outside the page origin and an address libsoup can't parse.
  if (!msg) {
    finish_scheme_request(req, 404, "text/plain", "not found", nullptr);
    return;
  }
  // The server answers by what is asked for: a style sheet's link gets CSS, an import the
  // same file as a module.
  if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(req))
    if (const char* accept = soup_message_headers_get_one(asked, "Accept"))
      soup_message_headers_replace(soup_message_get_request_headers(msg), "Accept", accept);
  // The fetch ends after this function returns, so the request needs a reference of its own. The
  // message's first reference passes to the DevFetch.
  g_object_ref(req);
  auto* f = new DevFetch{req, msg, *url, policy, std::move(next_nonce)};
  soup_session_send_and_read_async(dev_session(), msg, G_PRIORITY_DEFAULT, nullptr, on_dev_response, f);
}
#endif

}  // namespace vm::shell
