// The content types of the files the server sends, by extension.
#pragma once

#include <filesystem>
#include <string_view>

namespace vm {

// The content type for a path's extension (ASCII case ignored), "application/octet-stream"
// when it has none or an unknown one.
std::string_view mime_type_for(const std::filesystem::path& path);

}  // namespace vm
