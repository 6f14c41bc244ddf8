#include "commands/web_link.h"

#include <boost/url/parse.hpp>

namespace vm::commands {

Status check_web_link(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed) {
    auto scheme = parsed->scheme_id();
    if ((scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) && parsed->has_authority() &&
        !parsed->encoded_host().empty())
      return {};
  }
  return fail("only absolute http and https links can be opened");
}

}  // namespace vm::commands
