// A development build's pages: the page scheme answers from the front-end's development
// server (Vite's, `npm run dev` in ui/) instead of the embedded copy, so that a changed
// source shows when the window is reloaded. The pages keep their origin on the page
// scheme, and with it their policy, the bridge and the LAN server's cross-origin rules:
// nothing trusts the development server's own origin.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/csp.h"

#ifdef VELMARIN_DEV_PAGES
#include <webkit2/webkit2.h>
#endif

namespace vm::shell {

// The development server's address for a URI of the page scheme's origin: its path and
// query below `dev_url`. Nothing for any other URI.
std::optional<std::string> dev_page_url(std::string_view dev_url, std::string_view page_uri);

#ifdef VELMARIN_DEV_PAGES
// Fetches the request's page from the development server without blocking the loop and
// answers with its status, type and bytes; a page gets `policy`, completed with nonces
// from `next_nonce`. An unreachable server is answered with 502 and the reason.
void serve_dev_page(WebKitURISchemeRequest* req, const std::string& dev_url, const CspPolicy& policy,
                    std::function<uint64_t()> next_nonce);
#endif

}  // namespace vm::shell
