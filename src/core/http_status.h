// HTTP status codes as text, for the server's status lines and the clients' error
// messages alike.
#pragma once

#include <string_view>

namespace vm {

// The standard reason phrase of `status` ("OK", "Not Found", "Too Early"); empty for a
// code without one (each caller says what it writes then).
std::string_view standard_reason_phrase(int status);

}  // namespace vm
