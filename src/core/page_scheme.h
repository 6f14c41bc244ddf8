// The scheme under which the window shell serves the app's pages, and the origins those
// pages have: the shell registers them, the LAN server's cross-origin rules admit them.
#pragma once

#include <string_view>

namespace vm {

inline constexpr std::string_view kPageScheme = "velmarin-ui";
inline constexpr std::string_view kPageOrigins[] = {
    "velmarin-ui://localhost", "http://velmarin-ui.localhost", "https://velmarin-ui.localhost"};

}  // namespace vm
