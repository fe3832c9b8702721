// What one JSON text from a peer may cost once parsed: how deep it nests and how many values it
// holds. Parsed, every value takes a node of its own, far more than its few bytes of text, so a
// text beyond the bounds is refused before it is parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct JsonBounds {
    size_t maxDepth = 0;   // arrays and objects inside one another
    size_t maxValues = 0;  // values of every level, members of objects included
};

// Why `json` goes beyond `bounds` ("nests deeper than 64 levels", "holds more than 100000
// values"), or none. One pass over the text without parsing it: a value is counted for the text
// itself and for every opening bracket and comma outside strings, never fewer than there are.
[[nodiscard]] std::optional<std::string> jsonBeyondBounds(std::string_view json, const JsonBounds& bounds);

}  // namespace platform
