/*
 * Decides which session a start may reuse, which one gives way in a full table, and which have
 * expired. HlsManager::start asks find_reusable first and choose_victim only when the table is
 * full; the janitor asks session_expired. Both hold the table lock meanwhile, and erase and stop
 * the chosen sessions themselves.
 */
#include "media/hls_table.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "media/hls_files.h"

namespace vm {
namespace {

// Path components, ignoring doubled and trailing separators and "." entries.
std::vector<std::string_view> components(std::string_view p, bool& rooted) {
  rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    // A "." survives only as the first entry of a relative path: "./a//b/." gives ".", "a", "b",
    // but "/./a" gives just "a". Entries of ".." stay, and links are not resolved.
    if (!c.empty() && !(c == "." && (!out.empty() || rooted))) out.push_back(c);
    i = j + 1;
  }
  return out;
}

}  // namespace

bool same_path(const std::string& a, const std::string& b) {
  bool ra = false, rb = false;
  auto ca = components(a, ra);
  auto cb = components(b, rb);
  return ra == rb && ca == cb;
}

bool session_matches(const HlsSession& session, const HlsRequest& request) {
  return session.movie_id == request.movie_id && session.transcode == request.transcode &&
         same_path(session.source, request.source);
}

bool is_superseded_idle(const HlsSession& session) {
  // attach_child sets superseded_at; a later touch moves last_used past it, which takes the
  // session out of this group again.
  return session.superseded_at && session.last_used <= *session.superseded_at;
}

const std::string* find_reusable(const HlsSessionTable& table, const HlsRequest& request) {
  for (const auto& [id, session] : table) {
    if (!session_matches(session, request)) continue;
    // A NaN difference compares false and never reuses.
    if (std::fabs(session.start_secs - request.start_secs) < kReuseWindowSecs) return &id;
  }
  return nullptr;
}

std::optional<std::string> choose_victim(const HlsSessionTable& table, const HlsRequest& request,
                                         HlsClock::time_point now, HlsClock::duration unused_limit) {
  auto oldest = [&](auto&& eligible) -> std::optional<std::string> {
    const std::string* best = nullptr;
    HlsClock::time_point best_used{};
    for (const auto& [id, session] : table) {
      if (!eligible(session)) continue;
      if (!best || session.last_used < best_used) {
        best = &id;
        best_used = session.last_used;
      }
    }
    if (!best) return std::nullopt;
    return *best;
  };
  // This session goes even while in use: a seek too far for reuse replaces the title's own stream
  // first.
  if (auto v = oldest([&](const HlsSession& s) { return session_matches(s, request); })) return v;
  if (auto v = oldest([](const HlsSession& s) { return is_superseded_idle(s); })) return v;
  // Leaving a title does not end its session: without this, a phone that opens titles one
  // after another is refused the third until the janitor's minute has passed.
  return oldest([&](const HlsSession& s) { return now - s.last_used >= unused_limit; });
}

void note_client(HlsSession& session, const std::string& client, HlsClock::time_point now) {
  if (!client.empty()) session.clients[client] = now;
}

std::vector<std::string> sessions_left_by(HlsSessionTable& table, const std::string& client, const std::string& kept,
                                          HlsClock::time_point now, HlsClock::duration unused_limit) {
  std::vector<std::string> left;
  if (client.empty()) return left;
  for (auto& [id, session] : table) {
    // The kept session is skipped before the erase, so it retains its client entry.
    if (id == kept || session.clients.erase(client) == 0) continue;
    const bool others_use_it = std::ranges::any_of(
        session.clients, [&](const auto& other) { return now - other.second < unused_limit; });
    if (!others_use_it) left.push_back(id);
  }
  return left;
}

bool session_expired(const HlsSession& session, HlsClock::time_point now, HlsClock::duration idle_limit,
                     uint64_t size_limit) {
  // Testing idleness first spares the folder listing. A folder that cannot be listed never expires
  // by size.
  if (now - session.last_used > idle_limit) return true;
  auto bytes = regular_file_bytes(session.dir);
  return bytes && *bytes > size_limit;
}

}  // namespace vm
