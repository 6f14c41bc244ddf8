// Reading renderer XML (descriptions, SOAP replies, property lists) with pugixml.
// Every walk is iterative: a hostile document may nest deeper than the stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace vm {

// The element name without its namespace prefix.
std::string_view xml_local_name(const pugi::xml_node& node);

// The value of the node's first child when that child is a text node, else null.
const char* xml_first_text(const pugi::xml_node& node);

// The node after `node` in document order within `root`'s subtree; null at its end.
pugi::xml_node xml_next_in_document(const pugi::xml_node& node, const pugi::xml_node& root);

// The first element of `root`'s subtree (`root` itself included) in document order
// whose local name satisfies `match`; null when none.
template <class Match>
pugi::xml_node xml_find_element(const pugi::xml_node& root, Match match) {
  for (pugi::xml_node n = root; n; n = xml_next_in_document(n, root))
    if (n.type() == pugi::node_element && match(xml_local_name(n))) return n;
  return {};
}

// Among `element` and its descendants in document order, the first element whose local
// name equals `name` (case-sensitive): its first child's text, trimmed, when that child
// is a text node; nothing otherwise (later elements of that name are not looked at).
std::optional<std::string> xml_child_text(const pugi::xml_node& element, std::string_view name);

}  // namespace vm
