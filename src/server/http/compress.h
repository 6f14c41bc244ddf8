// Answers travel compressed where the client accepts it: JSON, scripts and styles.
// Answers made per request as gzip (a streamed one piece by piece, each piece
// compressed on its own so that a stream keeps no coder state between pieces: what a
// stalled reader holds stays one piece); the embedded files as brotli when accepted
// (else gzip), compressed once and kept. File answers and ranges never are.
#pragma once

#include <string>
#include <string_view>

#include "server/http/message.h"

namespace vm::http {

struct AcceptedCodings {
  bool gzip = false;
  bool brotli = false;
};

// From the request's Accept-Encoding headers (q-values read; "*" stands for both; q=0
// refuses).
AcceptedCodings accepted_codings(const Request& req);

// Whether answers of this content type are compressed.
bool compressible_type(std::string_view content_type);

// Compresses `res` for the client of `req` when its type and size are worth it, with
// Content-Encoding and Vary: Accept-Encoding; an answer that could have been
// compressed carries Vary too.
void compress_answer(const Request& req, Response& res);

// A whole gzip stream of `bytes` (level 6).
std::string gzip_bytes(std::string_view bytes, int level = 6);

}  // namespace vm::http
