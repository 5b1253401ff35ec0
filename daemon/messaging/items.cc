/*
 * Joins a list of texts into one string with 0x1F between items and splits such a string back. An
 * empty item is written as a single blank so it stays visible, and splitting appends to the
 * caller's vector without clearing it.
 */
#include "daemon/messaging/items.h"

namespace kovrin::messaging {

std::string join_items(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += ITEM_SEPARATOR;
        // A blank keeps an empty item visible to the reader.
        text += item.empty() ? std::string(" ") : item;
    }
    // Each item was preceded by a separator, so dropping the first character leaves separators
    // only between items: {"a", ""} gives "\x1Fa\x1F " and then "a\x1F ".
    if (!text.empty()) text.erase(0, 1);
    return text;
}

void split_items(const std::string& text, std::vector<std::string>& items) {
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find(ITEM_SEPARATOR, start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        if (piece == " ") piece.clear();
        items.push_back(std::move(piece));
        start = end + 1;
    }
}

}  // namespace kovrin::messaging
