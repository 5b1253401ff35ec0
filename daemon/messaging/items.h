#pragma once

#include <string>
#include <vector>

// The list form shared by the bus events and the IPN messages: items separated
// by 0x1F, an empty item written as one blank. Nothing is escaped, so an item
// must not hold 0x1F, and an item that is exactly one blank reads back empty.
namespace kovrin::messaging {

inline constexpr char ITEM_SEPARATOR = '\x1F';

// The items joined: "" for no items, else each item preceded by 0x1F (an empty
// one written as " ") with the first separator dropped.
std::string join_items(const std::vector<std::string>& items);

// Appends the items of `text` to `items`: cut at each 0x1F, a piece of one
// blank becomes "". An empty text adds nothing; a trailing 0x1F adds no item.
void split_items(const std::string& text, std::vector<std::string>& items);

}  // namespace kovrin::messaging
