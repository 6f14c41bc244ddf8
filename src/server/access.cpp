#include "server/access.h"

#include <algorithm>

#include "core/random.h"
#include "core/text.h"

namespace vm {

namespace asio = boost::asio;
using http::Request;
using http::Response;

bool capability_eq(std::string_view a, std::string_view b) { return constant_time_equal(a, b); }

bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

std::optional<std::string> bearer_token(const Request& req) {
  auto auth = req.header("authorization");
  if (!auth || !is_visible_ascii(*auth)) return std::nullopt;
  constexpr std::string_view kPrefix = "Bearer ";
  if (!starts_with(*auth, kPrefix)) return std::nullopt;
  return std::string(auth->substr(kPrefix.size()));
}

std::optional<std::string_view> find_access_cookie(std::string_view header, std::string_view name) {
  for (;;) {
    auto semi = header.find(';');
    std::string_view piece = trim_ows(header.substr(0, semi));
    if (piece.size() > name.size() && starts_with(piece, name) && piece[name.size()] == '=')
      return piece.substr(name.size() + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    header.remove_prefix(semi + 1);
  }
}

std::optional<std::string> access_cookie_name(std::string_view host_value) {
  // The port follows the closing bracket of an IPv6 literal, else the only colon.
  const size_t host_end = host_value.starts_with('[') ? host_value.find(']') : 0;
  if (host_end == std::string_view::npos) return std::nullopt;
  const size_t colon = host_value.find(':', host_end);
  uint64_t port = 80;
  if (colon != std::string_view::npos && colon + 1 < host_value.size()) {
    auto parsed = parse_uint(host_value.substr(colon + 1), 65535);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  return std::string(kAccessCookieName) + "_" + to_text_u(port);
}

namespace {

bool is_ipv4(std::string_view s) {
  int parts = 0;
  for (;;) {
    auto dot = s.find('.');
    std::string_view n = s.substr(0, dot);
    if (n.size() > 1 && n.front() == '0') return false;
    if (!parse_uint(n, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_hex16(std::string_view g) {
  return !g.empty() && g.size() <= 4 && std::all_of(g.begin(), g.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

// RFC 4291 text form: up to eight groups of 1-4 hex digits, one "::" standing for one
// or more zero groups, an optional dotted IPv4 tail counting as two groups.
bool is_ipv6(std::string_view s) {
  if (s.empty()) return false;
  auto dc = s.find("::");
  if (dc != std::string_view::npos && s.find("::", dc + 1) != std::string_view::npos) return false;
  auto count_groups = [](std::string_view part, bool allow_v4_tail, int& groups) {
    groups = 0;
    if (part.empty()) return true;
    for (;;) {
      auto colon = part.find(':');
      std::string_view g = part.substr(0, colon);
      if (colon == std::string_view::npos && allow_v4_tail && g.find('.') != std::string_view::npos) {
        if (!is_ipv4(g)) return false;
        groups += 2;
        return true;
      }
      if (!is_hex16(g)) return false;
      ++groups;
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  int head = 0, tail = 0;
  if (dc == std::string_view::npos) {
    if (!count_groups(s, true, head)) return false;
    return head == 8;
  }
  if (!count_groups(s.substr(0, dc), false, head)) return false;
  if (!count_groups(s.substr(dc + 2), true, tail)) return false;
  return head + tail <= 7;
}

bool authority_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

// The authority syntax the Host value must follow. Written by hand: the URL library's
// authority parser refuses forms that are accepted here (an unbracketed "%" inside the
// brackets, a port that is not a number, a reg-name with sub-delims).
bool authority_ok(std::string_view v) {
  if (v.empty()) return false;
  bool in_brackets = false, seen_open = false, seen_close = false, seen_percent = false;
  int colons_outside = 0, colons_inside = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (!authority_char(c)) return false;
    switch (c) {
      case '[':
        // An IP literal is the whole host: "localhost[]" names no address.
        if (i != 0 || seen_open || seen_percent) return false;
        seen_open = in_brackets = true;
        break;
      case ']':
        if (!in_brackets || seen_close) return false;
        // Only a port may follow the brackets ("[::1]x" is no authority).
        if (i + 1 < v.size() && v[i + 1] != ':') return false;
        in_brackets = false;
        seen_close = true;
        break;
      case '%':
        if (!in_brackets) return false;
        seen_percent = true;
        break;
      case ':':
        if (in_brackets) {
          if (++colons_inside > 8) return false;
        } else if (++colons_outside > 1) {
          return false;
        }
        break;
      default: break;
    }
  }
  return !in_brackets;
}

}  // namespace

bool is_lan_host(std::string_view value) {
  if (!is_visible_ascii(value)) return false;
  if (value.find('@') != std::string_view::npos) return false;
  if (!authority_ok(value)) return false;
  std::string_view host;
  if (value.front() == '[') {
    host = value.substr(0, value.find(']') + 1);
  } else {
    host = value.substr(0, value.find(':'));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return iequals_ascii(host, "localhost") || is_ipv4(host) || is_ipv6(host);
}

Response unauthorized_response() {
  Response r = http::text_response(401, "unauthorized");
  r.add_header("cache-control", "no-store");
  return r;
}

http::Layer require_lan_host() {
  return [](Request& req, http::Next next) -> asio::awaitable<Response> {
    // HTTP/2 names the authority in :authority, with a host header only beside it: both
    // must then agree, or a check of the one would let the other through.
    auto host = req.header("host");
    if (!host) {
      host = req.authority;
    } else if (req.authority && *req.authority != *host) {
      host.reset();
    }
    if (!host || !is_lan_host(*host)) co_return http::text_response(421, "unrecognized LAN server host");
    co_return co_await next(req);
  };
}

namespace {

// The Host header, else HTTP/2's :authority (the Host check has made them agree).
std::optional<std::string_view> host_of(const Request& req) {
  if (auto host = req.header("host")) return host;
  if (req.authority) return std::string_view(*req.authority);
  return std::nullopt;
}

std::optional<std::string> cookie_name_of(const Request& req) {
  auto host = host_of(req);
  return host ? access_cookie_name(*host) : std::nullopt;
}

bool control_admits(const Request& req, const std::string& control) {
  if (auto token = bearer_token(req)) return capability_eq(control, *token);
  const auto name = cookie_name_of(req);
  if (!name) return false;
  for (const auto& h : req.headers) {
    if (!iequals_ascii(h.name, "cookie") || !is_visible_ascii(h.value)) continue;
    if (auto value = find_access_cookie(h.value, *name)) return capability_eq(control, *value);
  }
  return false;
}

bool desktop_admits(const Request& req, const std::string& desktop) {
  if (req.path() != "/api/sse") return false;
  auto query = req.query();
  if (!query) return false;
  std::string_view rest = *query;
  for (;;) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "desktop")
      return capability_eq(desktop, piece.substr(eq + 1));
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

bool admits_media_capability(Request& req, std::string_view media_capability) {
  auto cap = req.param("capability");
  if (!cap || !capability_eq(*cap, media_capability)) return false;
  if (req.authenticated) req.authenticated->store(true, std::memory_order_relaxed);
  return true;
}

http::Layer require_access(LanCapabilities caps) {
  return [caps = std::move(caps)](Request& req, http::Next next) -> asio::awaitable<Response> {
    // Both are evaluated, so the time taken does not tell which credential was tried.
    const bool control = control_admits(req, caps.control_capability);
    const bool desktop = desktop_admits(req, caps.desktop_sse_capability);
    if (!control && !desktop) co_return unauthorized_response();
    if (req.authenticated) req.authenticated->store(true, std::memory_order_relaxed);
    co_return co_await next(req);
  };
}

http::Handler handle_access(LanCapabilities caps) {
  return [caps = std::move(caps)](Request& req) -> asio::awaitable<Response> {
    auto token = bearer_token(req);
    if (!token || !capability_eq(caps.control_capability, *token)) co_return unauthorized_response();
    // A page on an address without a usable port could never send the cookie back.
    const auto name = cookie_name_of(req);
    if (!name) co_return unauthorized_response();
    if (req.authenticated) req.authenticated->store(true, std::memory_order_relaxed);
    Response r = http::empty_response(204);
    r.add_header("set-cookie", *name + "=" + caps.control_capability + "; Path=/; HttpOnly; SameSite=Strict");
    r.add_header("cache-control", "no-store");
    co_return r;
  };
}

}  // namespace vm
