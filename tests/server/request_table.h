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
  std::string name;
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

// The file and HLS rows, over a real file of at least 200,000 bytes in a place and a
// finished HLS session: whole answers, ranges (one across a body piece, a suffix, the
// last byte, unsatisfiable ones), HEAD, the capability route, the playlist, a segment.
struct FileTable {
  std::string media;          // "/media" target of the file
  std::string cast_media;     // "/cast-media/{media}/..." target of the same file
  std::string file;           // its bytes
  std::string playlist;       // target of the session's playlist
  std::string playlist_bytes;
  std::string segment;        // target of a media segment of it
  std::string segment_bytes;  // that segment's bytes
};
std::vector<Row> file_rows(const FileTable& t);

// Checks an answer against its row (header names compared without case).
void expect_answer(const Row& row, int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& body, const LanCapabilities& caps);

}  // namespace vm::test
