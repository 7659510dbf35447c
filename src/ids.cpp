/*
 * Masks a text by cutting at byte positions near both ends.
 */
#include "ids.hpp"

#include "identifiers/text.hpp"

namespace ostrel::ids {

using identifiers::is_utf8_continuation;

std::string redact(std::string_view text) {
    if (text.size() <= 16) return "***";
    std::size_t head = 8;
    while (head > 0 && is_utf8_continuation(text[head])) --head;
    // For 17 ASCII bytes the cuts are 8 and 13, which hides 5 bytes.
    std::size_t tail = text.size() - 4;
    while (tail < text.size() && is_utf8_continuation(text[tail])) ++tail;
    std::string out(text.substr(0, head));
    out += "...";
    out += text.substr(tail);
    return out;
}

}  // namespace ostrel::ids
