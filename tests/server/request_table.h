// The request table that the server must answer the same over HTTP/1.1 and HTTP/2:
// Host check, access (header, cookie, query), cross-origin rules, 405, body and query
// rejections, HEAD and the front-end fallback, against the fixture's probe routes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/lan_fixture.h"

namespace vm::test {

struct Row {
  const char* name;
  const char* method;
  std::string target;  // "{desktop}", "{control}", "{media}" are replaced
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  int status;
  std::vector<std::pair<std::string, std::optional<std::string>>> expect_headers;  // nullopt: absent
  std::optional<std::string> expect_body;      // exact
  std::optional<std::string> body_prefix;      // or a prefix
};

std::string fill(std::string s, const LanCapabilities& c);
inline const std::string kPhone = "<!doctype html><title>phone</title>";
inline const std::string kDesktopPage = "<!doctype html><title>desktop</title>";
std::vector<Row> rows();

}  // namespace vm::test
