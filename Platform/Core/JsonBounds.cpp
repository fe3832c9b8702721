/*
 * Makes one pass over the text, tracking nesting depth and a value count and skipping string
 * contents, escapes included. It stops at the first bound passed.
 */
#include "Platform/Core/JsonBounds.h"

namespace platform {

std::optional<std::string> jsonBeyondBounds(std::string_view json, const JsonBounds& bounds)
{
    size_t depth = 0;
    // One for the top-level value; "[1,2]" counts 1, plus 1 for '[', plus 1 for ',', giving 3.
    size_t values = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > bounds.maxDepth)
                return "nests deeper than " + std::to_string(bounds.maxDepth) + " levels";
            ++values;
            break;
        case ']':
        case '}':
            // A stray closer does not wrap the unsigned depth.
            if (depth > 0)
                --depth;
            break;
        case ',': ++values; break;
        default: break;
        }
        // Checked after each character, so the scan stops as soon as the count is passed.
        if (values > bounds.maxValues)
            return "holds more than " + std::to_string(bounds.maxValues) + " values";
    }
    return std::nullopt;
}

}  // namespace platform
