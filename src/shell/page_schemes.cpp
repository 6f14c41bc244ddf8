// The page scheme, which serves the application's pages with their completed policy,
// and the asset scheme, which serves the cover images to those pages.
#include <cstdio>
#include <cstring>

#include "core/random.h"
#include "shell/asset_protocol.h"
#include "shell/cover_tile.h"
#include "shell/bridge_script.h"
#include "shell/dev_pages.h"
#include "shell/shell_impl.h"

namespace vm::shell {
namespace {

uint64_t random_u64() {
  uint64_t v = 0;
  if (!fill_random(&v, sizeof v).ok()) v = static_cast<uint64_t>(g_get_monotonic_time()) * 0x9E3779B97F4A7C15ull;
  return v;
}

void page_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!is_app_page_uri(uri ? uri : "")) {
    finish_scheme_request(req, 404, "text/plain", "not found", nullptr);
    return;
  }
#ifdef VELMARIN_DEV_PAGES
  serve_dev_page(req, impl->ctx.config.dev_url, impl->ctx.config.csp, random_u64);
#else
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  // A path that fails to decode skips the lookup and gets the same 404 as an asset that does not
  // resolve.
  std::optional<std::string> path = decode_url_path(raw_path ? raw_path : "");
  std::optional<PageContent> content = path ? impl->ctx.assets.resolve(*path) : std::nullopt;
  if (!content) {
    finish_scheme_request(req, 404, "text/plain", "not found", nullptr);
    return;
  }
  // The comparison is exact, so only an asset whose type is precisely "text/html" is completed and
  // sent with a policy; any other type goes out unchanged and without a Content-Security-Policy
  // header.
  if (content->mime == "text/html") {
    // The bytes are moved out here, so content->bytes must not be read afterwards; content->path
    // is a separate member and is still intact for the hash lookup.
    CompletedPage page = complete_page(std::move(content->bytes), impl->ctx.config.csp,
                                       impl->ctx.assets.csp_hashes(content->path), random_u64);
    finish_scheme_request(req, 200, "text/html", std::move(page.body), &page.policy);
    return;
  }
  finish_scheme_request(req, 200, content->mime, std::move(content->bytes), nullptr);
#endif
}

// A rendition is made off the main thread (a cover's decode and scale take milliseconds,
// a screen of new tiles far more); the request is answered back on the main thread.
struct TileJob {
  // Holds the reference taken in serve_tile, released when the task's data is destroyed.
  WebKitURISchemeRequest* req;
  std::string cache_dir;
  std::string source;
  Result<std::string> bytes = std::string();
};

// Runs on a worker thread, so it touches only the job's strings and leaves the request alone. No
// g_task_return call is needed: GTask invokes tile_done once this function returns, and the
// outcome travels in job->bytes.
void tile_thread(GTask*, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<TileJob*>(data);
  job->bytes = cover_tile(job->cache_dir, job->source);
}

// The job still belongs to the task here, so this function must not delete it. Moving the bytes
// out is fine because nothing reads them later. A failure's reason goes to stderr, while the page
// gets just an empty 404.
void tile_done(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<TileJob*>(g_task_get_task_data(G_TASK(result)));
  if (job->bytes.ok()) {
    finish_scheme_request(job->req, 200, "image/jpeg", std::move(*job->bytes), nullptr);
  } else {
    std::fprintf(stderr, "cover tile failed: %s\n", job->bytes.error().outer().c_str());
    finish_scheme_request(job->req, 404, "text/plain", "", nullptr);
  }
}

void serve_tile(WebKitURISchemeRequest* req, std::string cache_dir, std::string source) {
  // The scheme handler returns before the tile is ready, so the job needs its own reference to
  // keep the request alive until tile_done answers it.
  auto* job = new TileJob{static_cast<WebKitURISchemeRequest*>(g_object_ref(req)), std::move(cache_dir), std::move(source)};
  GTask* task = g_task_new(nullptr, nullptr, tile_done, nullptr);
  // GTask runs this when its last reference goes, which is after tile_done has used the job.
  g_task_set_task_data(task, job, [](gpointer p) {
    auto* j = static_cast<TileJob*>(p);
    g_object_unref(j->req);
    delete j;
  });
  g_task_run_in_thread(task, tile_thread);
  // GTask keeps its own reference while the thread runs, so dropping ours does not end the job.
  g_object_unref(task);
}

// The whole query has to equal kTileQuery; with a further parameter added, the request is served
// as the plain file instead.
bool wants_tile(const char* uri) {
  const char* q = uri ? std::strchr(uri, '?') : nullptr;
  if (!q) return false;
  std::string_view query(q + 1);
  // A fragment follows the query in a URI and would spoil the comparison, so it is cut off first.
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  return query == kTileQuery;
}

void asset_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  // What is checked is the page the asking view currently shows, not the asset's own address.
  const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!impl->ctx.config.asset_protocol_enabled || !is_app_page_uri(page_uri ? page_uri : "")) {
    finish_scheme_request(req, 403, "text/plain", "", nullptr);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::optional<std::string> path = asset_path_from_url_path(raw_path ? raw_path : "");
  if (!path) {
    finish_scheme_request(req, 403, "text/plain", "", nullptr);
    return;
  }
  std::string app_data = impl->self->app_data_dir();
  if (wants_tile(webkit_uri_scheme_request_get_uri(req))) {
    // Scope patterns are tried in order. NotFound ends the search with 404, while any other
    // refusal moves on to the next pattern. If none accepts the path, or the scope list is empty,
    // the answer is 403. The plain-file loop below follows the same rule.
    for (const std::string& pattern : impl->ctx.config.asset_scope) {
      Result<ScopedAsset, AssetError> asset = resolve_scoped_asset(scope_root(pattern, app_data), *path);
      if (asset.ok()) {
        serve_tile(req, std::string(g_get_user_cache_dir()) + "/" + impl->ctx.config.identifier + "/cover-tiles",
                   std::move(asset->path));
        // Nothing has been answered yet at this point; tile_done finishes the request later.
        return;
      }
      if (asset.error().kind == AssetRefusal::NotFound) {
        finish_scheme_request(req, 404, "text/plain", "", nullptr);
        return;
      }
    }
    finish_scheme_request(req, 403, "text/plain", "", nullptr);
    return;
  }
  for (const std::string& pattern : impl->ctx.config.asset_scope) {
    // Unlike a tile, the original file is read right here, before the handler returns.
    Result<AssetFile, AssetError> file = read_scoped_asset(scope_root(pattern, app_data), *path);
    if (file.ok()) {
      finish_scheme_request(req, 200, file->mime, std::move(file->bytes), nullptr);
      return;
    }
    if (file.error().kind == AssetRefusal::NotFound) {
      finish_scheme_request(req, 404, "text/plain", "", nullptr);
      return;
    }
  }
  finish_scheme_request(req, 403, "text/plain", "", nullptr);
}

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* req, int status, std::string_view mime, std::string body,
                           const std::string* csp) {
  // g_bytes_new copies the body, so the stream stays valid after this function's own string is
  // gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, std::string(mime).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", std::string(mime).c_str());
  if (csp) soup_message_headers_append(h, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  // The response takes ownership of the headers, which is why they are missing from the releases
  // below.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Both handlers get the address of impl as their data, with no destroy callback, so impl must
// outlive any request the default web context may still deliver.
void register_page_schemes(Shell::Impl& impl) {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(), page_scheme_request, &impl, nullptr);
  webkit_web_context_register_uri_scheme(web, std::string(kAssetScheme).c_str(), asset_scheme_request, &impl, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kPageScheme).c_str());
  // Only the page scheme is registered for CORS; the asset scheme is marked secure and nothing
  // more.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAssetScheme).c_str());
}

}  // namespace vm::shell
