/*
 * Holds request-and-answer tables as data, so that the same expectations can be run by different
 * clients. Rows are written with placeholders for the capabilities, which fill replaces in
 * targets, headers and expected texts when a row is run. One table covers routing, access and
 * bodies; the other is built from the paths and bytes of files its caller supplies. A checker
 * compares an answer held as plain status, header list and body with its row. In a row an empty
 * expected body written {} means unchecked, while "" demands that nothing was sent.
 */
#include "server/request_table.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/text.h"

namespace vm::test {

// Works on its own copy and replaces each placeholder wherever it occurs; text without one comes
// back unchanged.
std::string fill(std::string s, const LanCapabilities& c) {
  auto replace = [&](std::string_view key, const std::string& value) {
    // The search restarts from the beginning after each replacement, so a value must not contain
    // its own placeholder or the loop would not end.
    for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
  };
  replace("{control}", c.control_capability);
  replace("{media}", c.media_capability);
  replace("{desktop}", c.desktop_sse_capability);
  return s;
}

// The port in this Host header decides the cookie name velmarin_access_6600 in the rows; it need
// not be the port the server listens on.
const std::string kHost = "localhost:6600";
// One header with the three names joined, not three headers.
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";
// Initialised from kHost, which therefore has to stay above it.
const std::pair<std::string, std::string> kHostHeader{"Host", kHost};
const std::pair<std::string, std::string> kBearer{"Authorization", "Bearer {control}"};
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};
// As an expected header value it demands that the header is missing; a header simply not listed is
// not checked.
const std::optional<std::string> kAbsent = std::nullopt;

std::vector<Row> rows() {
  std::vector<Row> r;
  // Host check: before everything, the fallback included, with no CORS headers.
  r.push_back({"host localhost", "GET", "/", {kHostHeader}, {}, 200, {{"content-type", "text/html"}}, kPhone});
  // The port differs from the other rows' 6600 and is still admitted: the check concerns the host
  // alone.
  r.push_back({"host ipv4 any port", "GET", "/", {{"Host", "192.168.1.20:6601"}}, {}, 200, {}, kPhone});
  r.push_back({"host ipv6", "GET", "/", {{"Host", "[::1]:6600"}}, {}, 200, {}, kPhone});
  // The text after the colon is not validated.
  r.push_back({"host port not a number", "GET", "/", {{"Host", "localhost:abc"}}, {}, 200, {}, kPhone});
  r.push_back({"host machine name", "GET", "/", {{"Host", "mybox:6600"}}, {}, 421,
               {{"content-type", "text/plain; charset=utf-8"}}, "unrecognized LAN server host"});
  // The name is compared as written, so the fully qualified spelling of localhost is refused.
  r.push_back({"host trailing dot", "GET", "/", {{"Host", "localhost."}}, {}, 421, {}, "unrecognized LAN server host"});
  // A correct bearer does not help, since the Host check comes before access.
  r.push_back({"host user info", "GET", "/api/sse", {{"Host", "me@localhost"}, kBearer}, {}, 421, {}, {}});
  r.push_back({"host missing", "GET", "/", {}, {}, 421, {}, "unrecognized LAN server host"});
  r.push_back({"host text after the brackets", "GET", "/", {{"Host", "[::1]x"}}, {}, 421, {},
               "unrecognized LAN server host"});
  // A bracketed address needs nothing after it; the row above shows that what follows may not be
  // arbitrary text.
  r.push_back({"host port after the brackets", "GET", "/", {{"Host", "[::1]"}}, {}, 200, {}, kPhone});
  // Origin and bearer would both be accepted, yet neither CORS header appears: the refusal happens
  // outside that layer.
  r.push_back({"host refused before CORS", "GET", "/api/probe-query",
               {{"Host", "evil.example"}, {"Origin", "http://127.0.0.1:5810"}, kBearer}, {}, 421,
               {{"access-control-allow-origin", kAbsent}, {"vary", kAbsent}}, {}});
  // The valid second header must not rescue the request.
  r.push_back({"host two headers, first decides", "GET", "/", {{"Host", "evil.example"}, kHostHeader}, {}, 421, {}, {}});

  // Access: Bearer decides when present; else the first access cookie.
  r.push_back({"bearer right", "GET", "/api/probe-query", {kHostHeader, kBearer}, {}, 200, {},
               R"({"offset":null,"limit":null,"search":null})"});
  // no-store keeps a cache from replaying the refusal after access has been gained.
  r.push_back({"no credential", "GET", "/api/probe-query", {kHostHeader}, {}, 401,
               {{"cache-control", "no-store"}, {"content-type", "text/plain; charset=utf-8"}}, "unauthorized"});
  // Once a Bearer credential is present the cookie is not consulted, however right it is.
  r.push_back({"bearer wrong, cookie right", "GET", "/api/probe-query",
               {kHostHeader, {"Authorization", "Bearer nope"}, {"Cookie", "velmarin_access_6600={control}"}}, {}, 401, {}, {}});
  // Another scheme counts as no bearer at all, so the cookie decides.
  r.push_back({"basic scheme, cookie right", "GET", "/api/probe-query",
               {kHostHeader, {"Authorization", "Basic dTpw"}, {"Cookie", "velmarin_access_6600={control}"}}, {}, 200, {}, {}});
  // The scheme is matched in exact case, and there is no cookie to fall back on.
  r.push_back({"scheme in lower case", "GET", "/api/probe-query", {kHostHeader, {"Authorization", "bearer {control}"}},
               {}, 401, {}, {}});
  // Just one space separates scheme and credential; the second is not skipped.
  r.push_back({"two spaces after Bearer", "GET", "/api/probe-query", {kHostHeader, {"Authorization", "Bearer  {control}"}},
               {}, 401, {}, {}});
  r.push_back({"cookie after another", "GET", "/api/probe-query", {kHostHeader, {"Cookie", "a=1; velmarin_access_6600={control}"}},
               {}, 200, {}, {}});
  // The first cookie of the right name decides, and a later correct one is not tried.
  r.push_back({"cookie twice, first wrong", "GET", "/api/probe-query",
               {kHostHeader, {"Cookie", "velmarin_access_6600=x; velmarin_access_6600={control}"}}, {}, 401, {}, {}});
  // A header that lacks the cookie settles nothing, so the search goes on to the next header.
  r.push_back({"second cookie header", "GET", "/api/probe-query",
               {kHostHeader, {"Cookie", "a=1"}, {"Cookie", "velmarin_access_6600={control}"}}, {}, 200, {}, {}});
  // Here the first header does hold the name, so the search ends with its wrong value.
  r.push_back({"first cookie header decides over later ones", "GET", "/api/probe-query",
               {kHostHeader, {"Cookie", "velmarin_access_6600=x"}, {"Cookie", "velmarin_access_6600={control}"}}, {}, 401, {}, {}});
  // The byte 0xFF makes the whole first header unreadable. Were it read, its wrong value would
  // decide and the answer would be 401.
  r.push_back({"non-ASCII cookie header skipped", "GET", "/api/probe-query",
               {kHostHeader, {"Cookie", "velmarin_access_6600=x\xff"}, {"Cookie", "velmarin_access_6600={control}"}}, {}, 200, {}, {}});
  // The space belongs to the name, which then is a different one.
  r.push_back({"space before =", "GET", "/api/probe-query", {kHostHeader, {"Cookie", "velmarin_access_6600 ={control}"}}, {},
               401, {}, {}});
  // The capabilities are not interchangeable: the media one does not open the API.
  r.push_back({"media capability as bearer", "GET", "/api/probe-query", {kHostHeader, {"Authorization", "Bearer {media}"}},
               {}, 401, {}, {}});
  // A piece without "=" is passed over. HEAD is used because the body of a GET on the event stream
  // has no end to wait for.
  r.push_back({"desktop key after a bare piece", "HEAD", "/api/sse?foo&desktop={desktop}", {kHostHeader}, {}, 200,
               {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, ""});
  // As with cookies, the first key of that name decides.
  r.push_back({"desktop key twice, first wrong", "HEAD", "/api/sse?desktop=x&desktop={desktop}", {kHostHeader}, {}, 401,
               {}, ""});
  // Outside the event stream the desktop key is no credential.
  r.push_back({"desktop key on another route", "GET", "/api/probe-query?desktop={desktop}", {kHostHeader}, {}, 401, {},
               {}});
  // The reverse of the media row: even the control capability is refused where the desktop one is
  // asked for.
  r.push_back({"control capability in desktop key", "HEAD", "/api/sse?desktop={control}", {kHostHeader}, {}, 401, {}, ""});
  // %64 is "d", but the access check compares the raw key, so this one is not recognised.
  r.push_back({"desktop key percent-encoded is not decoded", "HEAD", "/api/sse?%64esktop={desktop}", {kHostHeader}, {},
               401, {}, ""});
  // The cookie takes its name from the Host's port, 6600. A 204 has no body and so no
  // Content-Length either.
  r.push_back({"access route with bearer", "POST", "/api/access", {kHostHeader, kBearer}, {}, 204,
               {{"set-cookie", "velmarin_access_6600={control}; Path=/; HttpOnly; SameSite=Strict"},
                {"cache-control", "no-store"},
                {"content-length", kAbsent}},
               ""});
  // The cookie is named after the port of the page: another port's, or the bare name, is
  // nobody's credential here; a Host without a port stands for 80.
  r.push_back({"cookie of another port", "GET", "/api/probe-query",
               {kHostHeader, {"Cookie", "velmarin_access_6601={control}; velmarin_access={control}"}}, {}, 401, {}, {}});
  // Names are compared in full, so the neighbour's wrong value is not mistaken for this port's.
  r.push_back({"cookie beside another port's", "GET", "/api/probe-query",
               {kHostHeader, {"Cookie", "velmarin_access_6601=x; velmarin_access_6600={control}"}}, {}, 200, {}, {}});
  // Without a port in Host the name ends in 80, and the wrong cookie for 6600 is ignored.
  r.push_back({"cookie on the default port", "GET", "/api/probe-query",
               {{"Host", "127.0.0.1"}, {"Cookie", "velmarin_access_6600=x; velmarin_access_80={control}"}}, {}, 200, {}, {}});
  // The port is taken from behind the bracket, not from a colon within the address.
  r.push_back({"access route on an IPv6 address", "POST", "/api/access", {{"Host", "[::1]:6601"}, kBearer}, {}, 204,
               {{"set-cookie", "velmarin_access_6601={control}; Path=/; HttpOnly; SameSite=Strict"}}, ""});
  // A cookie cannot be used to obtain a cookie: this route wants the bearer, and its refusal must
  // not set one.
  r.push_back({"access route with cookie only", "POST", "/api/access",
               {kHostHeader, {"Cookie", "velmarin_access_6600={control}"}}, {}, 401, {{"set-cookie", kAbsent}}, "unauthorized"});

  // Cross-origin rules on the API and access groups only.
  r.push_back({"allowed dev origin", "GET", "/api/probe-query", {kHostHeader, kBearer, {"Origin", "http://127.0.0.1:5810"}},
               {}, 200, {{"access-control-allow-origin", "http://127.0.0.1:5810"}, {"vary", kVary}}, {}});
  // An origin with a scheme of its own is compared as a whole and echoed like the others.
  r.push_back({"allowed shell origin", "GET", "/api/probe-query",
               {kHostHeader, kBearer, {"Origin", "velmarin-ui://localhost"}}, {}, 200,
               {{"access-control-allow-origin", "velmarin-ui://localhost"}}, {}});
  // A foreign origin is not refused by status: the request runs and only the allowing header is
  // left out. Vary is still needed, as the answer depends on the origin.
  r.push_back({"other port refused", "GET", "/api/probe-query", {kHostHeader, kBearer, {"Origin", "http://127.0.0.1:3000"}},
               {}, 200, {{"access-control-allow-origin", kAbsent}, {"vary", kVary}},
               R"({"offset":null,"limit":null,"search":null})"});
  // Without the CORS headers a page on the allowed origin could not read that the status was 401.
  r.push_back({"401 carries CORS headers", "GET", "/api/probe-query", {kHostHeader, {"Origin", "http://localhost:5810"}}, {},
               401, {{"access-control-allow-origin", "http://localhost:5810"}, {"vary", kVary}}, "unauthorized"});
  // Browsers send a preflight without credentials, so it has to be answered before the access
  // check. The two absent headers show that neither credentials nor a cache time are granted.
  r.push_back({"preflight without access", "OPTIONS", "/api/probe-query",
               {kHostHeader, {"Origin", "http://localhost:5810"}, {"Access-Control-Request-Method", "POST"}}, {}, 200,
               {{"access-control-allow-origin", "http://localhost:5810"},
                {"access-control-allow-methods", "GET,POST"},
                {"access-control-allow-headers", "authorization,content-type"},
                {"vary", kVary},
                {"access-control-allow-credentials", kAbsent},
                {"access-control-max-age", kAbsent}},
               ""});
  // With no Origin the methods are still listed, but there is nothing to echo.
  r.push_back({"preflight on the access route", "OPTIONS", "/api/access", {kHostHeader}, {}, 200,
               {{"access-control-allow-origin", kAbsent}, {"access-control-allow-methods", "GET,POST"}}, ""});
  // The expected body shows the path the route handed on: the captured "x" with a slash put in
  // front.
  r.push_back({"media route has no CORS", "GET", "/media/x", {kHostHeader, kBearer, {"Origin", "http://localhost:5810"}},
               {}, 200, {{"access-control-allow-origin", kAbsent}, {"vary", kAbsent}}, "/x"});
  // The capability sits in the path here, so no bearer is sent.
  r.push_back({"cast-media route has no CORS", "GET", "/cast-media/{media}/x",
               {kHostHeader, {"Origin", "http://localhost:5810"}}, {}, 200,
               {{"access-control-allow-origin", kAbsent}, {"vary", kAbsent}}, "/x"});
  r.push_back({"media route needs access", "GET", "/media/home/a.mkv", {kHostHeader}, {}, 401, {}, "unauthorized"});
  // %2F becomes a slash only after the route has matched, so the captured text gains a path level
  // by decoding.
  r.push_back({"media route decodes after matching", "GET", "/media/home/ann/Big%20Film%2Fx.mkv", {kHostHeader, kBearer},
               {}, 200, {}, "/home/ann/Big Film/x.mkv"});
  // %ff decodes to a byte that cannot occur in UTF-8, which is answered as a bad URL rather than
  // passed on.
  r.push_back({"media route refuses non-UTF-8", "GET", "/media/a%ff", {kHostHeader, kBearer}, {}, 400, {}, {},
               "Invalid URL:"});

  // 405 on a known path, before the access check and through the CORS layer.
  r.push_back({"405 without access", "POST", "/api/probe-query", {kHostHeader}, {}, 405, {{"vary", kVary}}, ""});
  r.push_back({"405 on the event stream", "POST", "/api/sse", {kHostHeader}, {}, 405, {}, ""});
  // The missing Vary shows that file routes lie outside the CORS layer even for a 405.
  r.push_back({"405 on a file route", "POST", "/media/x", {kHostHeader}, {}, 405, {{"vary", kAbsent}}, ""});

  // JSON bodies.
  const size_t json_rows = r.size();
  // The missing episode takes its default, 0.
  r.push_back({"json body", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson}, R"({"movieId":1,"positionSecs":2.5})",
               200, {{"content-type", "application/json"}}, R"({"movieId":1,"episode":0,"positionSecs":2.5})"});
  // Media type and subtype ignore case and parameters. The integer 2 is accepted for the position
  // and comes back as 2.0.
  r.push_back({"json with charset", "POST", "/api/probe-body",
               {kHostHeader, kBearer, {"Content-Type", "Application/JSON; charset=utf-8"}},
               R"({"movieId":1,"positionSecs":2})", 200, {}, R"({"movieId":1,"episode":0,"positionSecs":2.0})"});
  r.push_back({"+json suffix", "POST", "/api/probe-body", {kHostHeader, kBearer, {"Content-Type", "application/vnd.x+json"}},
               R"({"movieId":1,"positionSecs":2})", 200, {}, {}});
  // The body would parse, so it is the content type alone that is refused.
  r.push_back({"text/plain", "POST", "/api/probe-body", {kHostHeader, kBearer, {"Content-Type", "text/plain"}},
               R"({"movieId":1,"positionSecs":2})", 415, {{"content-type", "text/plain; charset=utf-8"}},
               "Expected request with `Content-Type: application/json`"});
  r.push_back({"no content type", "POST", "/api/probe-body", {kHostHeader, kBearer}, R"({})", 415, {}, {}});
  // Text that is not JSON gives 400; JSON that does not fit the record gives 422 in the rows
  // below.
  r.push_back({"lone brace", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson}, "{", 400, {}, {},
               "Failed to parse the request body as JSON: "});
  // A complete value is not enough: anything but white space after it makes the body malformed.
  r.push_back({"trailing garbage", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               R"({"movieId":1,"positionSecs":2} x)", 400, {}, {}, "Failed to parse the request body as JSON: "});
  r.push_back({"empty object", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson}, "{}", 422, {}, {},
               "Failed to deserialize the JSON body into the target type: missing field `movieId`"});
  r.push_back({"position as string", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               R"({"movieId":1,"positionSecs":"5"})", 422, {}, {},
               "Failed to deserialize the JSON body into the target type: invalid type: string \"5\", expected f64"});
  // A fraction is refused, not rounded or cut.
  r.push_back({"integer field given 1.5", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               R"({"movieId":1.5,"positionSecs":1})", 422, {}, {}, "Failed to deserialize"});
  // The default covers a field that is left out; an explicit null is a value of the wrong type.
  r.push_back({"default field set to null", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               R"({"movieId":1,"episode":null,"positionSecs":1})", 422, {}, {}, "Failed to deserialize"});
  // A repeated known field is refused instead of letting the first or last one win.
  r.push_back({"field twice", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               R"({"movieId":1,"movieId":2,"positionSecs":1})", 422, {}, {},
               "Failed to deserialize the JSON body into the target type: duplicate field `movieId`"});
  // Unknown values are skipped by parsing them: the "}" inside a string would mislead a plain
  // count of braces.
  r.push_back({"unknown key twice is skipped", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               R"({"x":[1,[2,{"y":"}"}]],"x":2,"movieId":3,"positionSecs":1})", 200, {},
               R"({"movieId":3,"episode":0,"positionSecs":1.0})"});
  // An array gives the fields by position: movieId, episode, positionSecs.
  r.push_back({"array form", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson}, "[1, 0, 12.5]", 200, {},
               R"({"movieId":1,"episode":0,"positionSecs":12.5})"});
  // By position no default is applied, so all three elements are needed.
  r.push_back({"short array", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson}, "[1,0]", 422, {}, {},
               "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
               "ProgressBody with 3 elements"});
  r.push_back({"body of the wrong JSON type", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson}, "\"x\"", 422, {}, {},
               "Failed to deserialize the JSON body into the target type: invalid type: string \"x\", expected struct "
               "ProgressBody"});
  // The depth limit holds inside skipped values too: one object and 200 arrays make 201 levels.
  r.push_back({"too deep", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", 400, {}, {},
               "Failed to parse the request body as JSON: "});
  // The body record itself is the first level.
  r.push_back({"128 levels deep", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               R"({"movieId":1,"positionSecs":2,"x":)" + std::string(127, '[') + std::string(127, ']') + "}", 200,
               {}, R"({"movieId":1,"episode":0,"positionSecs":2.0})"});
  // The record and 128 arrays make 129 levels, one more than the row above, which is the last
  // depth accepted.
  r.push_back({"129 levels deep", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               R"({"movieId":1,"positionSecs":2,"x":)" + std::string(128, '[') + std::string(128, ']') + "}", 400,
               {}, {}, "Failed to parse the request body as JSON: "});
  // With the white space it is still a valid array of three, so only its size can be the reason
  // for the refusal.
  r.push_back({"3 MiB body", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               "[" + std::string(3 * 1024 * 1024, ' ') + "1,0,1]", 413, {}, {}, "Failed to buffer the request body"});
  // The content type is wrong as well, yet the answer is 401 and not 415: nothing about the body
  // is judged before access.
  r.push_back({"body checked after access", "POST", "/api/probe-body", {kHostHeader, {"Content-Type", "text/plain"}}, "x",
               401, {}, "unauthorized"});
  // One leading byte-order mark is ignored: every body above answers the same behind one.
  const std::string mark = "\xEF\xBB\xBF";
  // The end is fixed before the loop, because each pass appends a row; testing r.size() instead
  // would never finish. Everything added since json_rows is repeated.
  for (size_t k = json_rows, end = r.size(); k < end; ++k) {
    // A copy, not a reference: push_back may move the vector's storage.
    Row marked = r[k];
    marked.name += ", behind a byte-order mark";
    // value() throws for a row without a body, so a row placed in this section must have one.
    marked.body = mark + marked.body.value();
    r.push_back(std::move(marked));
  }
  // The first mark is dropped, while the one inside the string is ordinary text and does not
  // disturb parsing.
  r.push_back({"byte-order mark in a string kept", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               mark + R"({"movieId":1,"positionSecs":2,"x":")" + mark + "\"}", 200, {},
               R"({"movieId":1,"episode":0,"positionSecs":2.0})"});
  // After one mark is dropped the second stands before the value, where JSON allows only white
  // space.
  r.push_back({"two byte-order marks", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               mark + mark + R"({"movieId":1,"positionSecs":2})", 400, {}, {},
               "Failed to parse the request body as JSON: "});
  // The mark counts only as the very first bytes.
  r.push_back({"byte-order mark after white space", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson},
               " " + mark + R"({"movieId":1,"positionSecs":2})", 400, {}, {},
               "Failed to parse the request body as JSON: "});
  // What remains after the mark is an empty text, which is malformed JSON rather than an empty
  // record.
  r.push_back({"byte-order mark alone", "POST", "/api/probe-body", {kHostHeader, kBearer, kJson}, mark, 400, {}, {},
               "Failed to parse the request body as JSON: "});

  // Query strings and path ids.
  r.push_back({"query decoded", "GET", "/api/probe-query?limit=5&search=a+b%21&foo=1", {kHostHeader, kBearer}, {}, 200, {},
               R"({"offset":null,"limit":5,"search":"a b!"})"});
  // Query fields follow the rule of the JSON ones: a known key given twice is an error.
  r.push_back({"query key twice", "GET", "/api/probe-query?search=a&search=b", {kHostHeader, kBearer}, {}, 400, {},
               "Failed to deserialize query string: duplicate field `search`"});
  r.push_back({"query integer not a number", "GET", "/api/probe-query?limit=abc", {kHostHeader, kBearer}, {}, 400, {}, {},
               "Failed to deserialize query string: "});
  // An empty value is not the same as a missing key, which would give null.
  r.push_back({"query integer empty", "GET", "/api/probe-query?limit=", {kHostHeader, kBearer}, {}, 400, {}, {},
               "Failed to deserialize query string: "});
  // This is 2^63, one above the largest signed 64-bit integer; it must be refused and not wrap to
  // a negative offset.
  r.push_back({"query integer over 64 bits", "GET", "/api/probe-query?offset=9223372036854775808", {kHostHeader, kBearer},
               {}, 400, {}, {}, "Failed to deserialize query string: "});
  // The id is a signed integer, so a negative one reaches the handler.
  r.push_back({"path id", "GET", "/api/probe-movie/-12", {kHostHeader, kBearer}, {}, 200, {}, "-12"});
  r.push_back({"path id not an integer", "GET", "/api/probe-movie/abc", {kHostHeader, kBearer}, {}, 400, {}, {},
               "Invalid URL: Cannot parse `abc`"});

  // HEAD and the fallback.
  r.push_back({"HEAD /", "HEAD", "/", {kHostHeader}, {}, 200,
               {{"content-type", "text/html"}, {"content-length", std::to_string(kPhone.size())}}, ""});
  // The query plays no part in choosing the file. This name gives the desktop page, whereas "/"
  // gives the phone's.
  r.push_back({"index with query", "GET", "/index.html?x=1", {kHostHeader}, {}, 200, {{"content-type", "text/html"}},
               kDesktopPage});
  r.push_back({"favicon", "GET", "/favicon.svg", {kHostHeader}, {}, 200, {{"content-type", "image/svg+xml"}}, {}});
  // The long lifetime of 365 days suits a name that changes along with the content; the pages
  // themselves are sent with no-cache instead.
  r.push_back({"asset, named by its content", "GET", "/assets/app-1a2b.js", {kHostHeader}, {}, 200,
               {{"content-type", "text/javascript"}, {"cache-control", "public, max-age=31536000, immutable"}},
               "console.log('app')"});
  r.push_back({"leading slashes removed", "GET", "//favicon.svg", {kHostHeader}, {}, 200,
               {{"content-type", "image/svg+xml"}}, {}});
  // Names are looked up in exact case, and a miss is answered with the phone page, not with 404.
  r.push_back({"case differs", "GET", "/Favicon.svg", {kHostHeader}, {}, 200, {{"content-type", "text/html"}}, kPhone});
  // The page resolves such paths itself, so it must be delivered for them.
  r.push_back({"client route", "GET", "/library/remote", {kHostHeader}, {}, 200, {}, kPhone});
  r.push_back({"unknown api path", "GET", "/api/nothing", {kHostHeader}, {}, 200, {}, kPhone});
  r.push_back({"POST to the fallback", "POST", "/whatever", {kHostHeader}, "x", 200, {}, kPhone});
  // The missing Vary proves that the fallback answered and not the API group, where the request
  // would also have needed access.
  r.push_back({"trailing slash is another path", "GET", "/api/probe-query/", {kHostHeader}, {}, 200,
               {{"vary", kAbsent}, {"cache-control", "no-cache"}}, kPhone});
  // {*path} does not match an empty rest, so this falls through to the page without asking for a
  // credential.
  r.push_back({"catch-all needs a character", "GET", "/media/", {kHostHeader}, {}, 200, {}, kPhone});
  // With neither validator present, asking again always brings the full page and not a 304.
  r.push_back({"the phone page is asked again every time", "GET", "/", {kHostHeader}, {}, 200,
               {{"cache-control", "no-cache"}, {"etag", kAbsent}, {"last-modified", kAbsent}}, kPhone});
  return r;
}

// The caller's file must hold at least 200,001 bytes and its segment at least 12, or the fixed
// ranges below run past the end. The contents are passed through fill as expected bodies, so they
// must not contain a placeholder.
std::vector<Row> file_rows(const FileTable& t) {
  const std::string size = std::to_string(t.file.size());
  // Ranges name the last byte, not the length: 300,000 bytes end at 299999. An empty file would
  // wrap around here.
  const std::string last = std::to_string(t.file.size() - 1);
  const std::string mpegurl = "application/vnd.apple.mpegurl";
  const std::string seg_size = std::to_string(t.segment_bytes.size());
  std::vector<Row> r;
  r.push_back({"file whole", "GET", t.media, {kHostHeader, kBearer}, {}, 200,
               {{"accept-ranges", "bytes"}, {"content-length", size}, {"content-range", kAbsent}}, t.file});
  // More than one body piece and more than a peer's initial window.
  r.push_back({"file range across a piece boundary", "GET", t.media,
               {kHostHeader, kBearer, {"Range", "bytes=65000-200000"}}, {}, 206,
               {{"content-range", "bytes 65000-200000/" + size}, {"content-length", "135001"}},
               t.file.substr(65000, 135001)});
  // A suffix counts from the end: of 300,000 bytes, "-100" gives 299900-299999.
  r.push_back({"file suffix range", "GET", t.media, {kHostHeader, kBearer, {"Range", "bytes=-100"}}, {}, 206,
               {{"content-range", "bytes " + std::to_string(t.file.size() - 100) + "-" + last + "/" + size}},
               t.file.substr(t.file.size() - 100)});
  // An open end runs to the last byte, here a single one.
  r.push_back({"file last byte", "GET", t.media, {kHostHeader, kBearer, {"Range", "bytes=" + last + "-"}}, {}, 206,
               {{"content-range", "bytes " + last + "-" + last + "/" + size}, {"content-length", "1"}},
               t.file.substr(t.file.size() - 1)});
  // The start equals the size, the first position that no longer exists; the answer still tells
  // the size, so a client can correct its request.
  r.push_back({"file range past the end", "GET", t.media, {kHostHeader, kBearer, {"Range", "bytes=" + size + "-"}}, {},
               416, {{"content-range", "bytes */" + size}}, ""});
  // The last zero bytes are no range at all, so this is 416 and not an empty 206.
  r.push_back({"file zero suffix", "GET", t.media, {kHostHeader, kBearer, {"Range", "bytes=-0"}}, {}, 416,
               {{"content-range", "bytes */" + size}}, ""});
  r.push_back({"file several ranges", "GET", t.media, {kHostHeader, kBearer, {"Range", "bytes=0-1,4-5"}}, {}, 416, {},
               {}, "Cannot serve multipart range requests"});
  r.push_back({"file HEAD", "HEAD", t.media, {kHostHeader, kBearer}, {}, 200,
               {{"content-length", size}, {"accept-ranges", "bytes"}}, ""});
  // HEAD honours the range: status and length are those of the part, 19 - 10 + 1 = 10.
  r.push_back({"file HEAD with a range", "HEAD", t.media, {kHostHeader, kBearer, {"Range", "bytes=10-19"}}, {}, 206,
               {{"content-range", "bytes 10-19/" + size}, {"content-length", "10"}}, ""});
  // The refusal must not reveal the file's size through Content-Range.
  r.push_back({"file without access", "GET", t.media, {kHostHeader, {"Range", "bytes=0-9"}}, {}, 401,
               {{"content-range", kAbsent}}, "unauthorized"});
  r.push_back({"cast-media range", "GET", t.cast_media, {kHostHeader, {"Range", "bytes=100-199"}}, {}, 206,
               {{"content-range", "bytes 100-199/" + size}}, t.file.substr(100, 100)});
  r.push_back({"playlist", "GET", t.playlist, {kHostHeader, kBearer}, {}, 200, {{"content-type", mpegurl}}, t.playlist_bytes});
  r.push_back({"segment", "GET", t.segment, {kHostHeader, kBearer}, {}, 200,
               {{"content-type", "video/mp4"}, {"content-length", seg_size}}, t.segment_bytes});
  // Both ends are included, so 4-11 is 8 bytes.
  r.push_back({"segment range", "GET", t.segment, {kHostHeader, kBearer, {"Range", "bytes=4-11"}}, {}, 206,
               {{"content-type", "video/mp4"}, {"content-range", "bytes 4-11/" + seg_size}},
               t.segment_bytes.substr(4, 8)});
  r.push_back({"segment HEAD", "HEAD", t.segment, {kHostHeader, kBearer}, {}, 200, {{"content-length", seg_size}}, ""});
  return r;
}

// Takes headers as a plain list, so it does not depend on one client's reply type. Failures are
// reported without ending the test, and the caller should trace the row's name.
void expect_answer(const Row& row, int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& body, const LanCapabilities& caps) {
  EXPECT_EQ(status, row.status);
  // Compares names without regard to case and returns the first match; a repeated header goes
  // unnoticed here.
  auto header = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers)
      if (iequals_ascii(k, name)) return v;
    return std::nullopt;
  };
  for (const auto& [name, value] : row.expect_headers) {
    if (value) {
      EXPECT_EQ(header(name).value_or("<absent>"), fill(*value, caps)) << name;
    } else {
      EXPECT_FALSE(header(name).has_value()) << name;
    }
  }
  // Bodies of files are large: report where they differ rather than print them.
  if (row.expect_body) {
    const std::string want = fill(*row.expect_body, caps);
    // Giving both ends stops the comparison at the shorter text. With "abc" wanted and "ab"
    // received it stops at 2, where the body has ended but the wanted text has not, so the check
    // below fails.
    const auto diff = std::mismatch(want.begin(), want.end(), body.begin(), body.end());
    EXPECT_TRUE(diff.first == want.end() && diff.second == body.end())
        << "body of " << body.size() << " bytes, expected " << want.size() << "; first difference at byte "
        << (diff.first - want.begin()) << (body.size() < 200 ? "; got: " + body : "");
  }
  if (row.body_prefix) {
    EXPECT_EQ(body.substr(0, row.body_prefix->size()), *row.body_prefix) << body.substr(0, 200);
  }
}

}  // namespace vm::test
