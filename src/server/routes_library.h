// The library part of the JSON API: GET /api/movies, /api/movie/{id},
// /api/playability/{id} and POST /api/progress. Catalog work, JSON writing and probes
// run on the blocking pool: a refresh can hold the catalog lock for seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "library/catalog.h"
#include "server/http/extract.h"
#include "server/lan_server.h"
#include "server/routes_tools.h"

namespace vm {

struct PlayabilityQuery {
  int64_t episode = 0;
};
struct ProgressBody {
  int64_t movie_id = 0;
  int64_t episode = 0;
  double position_secs = 0;
};

const http::RecordDecl<MoviesQuery>& movies_query_decl();
const http::RecordDecl<PlayabilityQuery>& playability_query_decl();
const http::RecordDecl<ProgressBody>& progress_body_decl();

// The episode a progress row is stored under: 0 on a series means its first episode, 1.
int64_t effective_progress_episode(const Movie& movie, int64_t episode);

http::Handler handle_movies(LanServerState state);
http::Handler handle_movie(LanServerState state);
http::Handler handle_playability(LanServerState state, RouteTools tools = {});
http::Handler handle_progress(LanServerState state);

// Registers the library API routes, the stream start, and the file and HLS routes of
// the route table into the groups of build_lan_router, in the table's order.
void add_content_routes(LanRouterOptions& options, const LanServerState& state, RouteTools tools = {});

}  // namespace vm
