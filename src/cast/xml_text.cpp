/*
 * Looks up elements by local name and reads their leading text, stepping from node to node through
 * parent links instead of recursing.
 */
#include "cast/xml_text.h"

#include "core/text.h"

namespace vm {

std::string_view xml_local_name(const pugi::xml_node& node) {
  std::string_view n(node.name());
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const char* xml_first_text(const pugi::xml_node& node) {
  const pugi::xml_node c = node.first_child();
  if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) return c.value();
  return nullptr;
}

pugi::xml_node xml_next_in_document(const pugi::xml_node& node, const pugi::xml_node& root) {
  if (pugi::xml_node c = node.first_child()) return c;
  // Climbs until some ancestor has a next sibling. Testing for root before asking for a sibling
  // keeps the walk inside the subtree: a childless root ends it at once, even with siblings beside
  // it.
  for (pugi::xml_node n = node; n && n != root; n = n.parent())
    if (pugi::xml_node s = n.next_sibling()) return s;
  return {};
}

std::optional<std::string> xml_child_text(const pugi::xml_node& element, std::string_view name) {
  const pugi::xml_node found = xml_find_element(element, [&](std::string_view local) { return local == name; });
  if (!found) return std::nullopt;
  const char* text = xml_first_text(found);
  if (!text) return std::nullopt;
  return std::string(trim_space(text));
}

}  // namespace vm
