/*
 * Renders a NativeError as debug text: the bare word Unsupported, or the Codegen message in
 * quotes.
 */
#include "native_error.h"

namespace kelto::jit {

std::string NativeError::debug_text() const {
    if (kind == Kind::Unsupported) return "Unsupported";
    std::string text = "Codegen(\"";
    for (char c : message) {
        // Each quote or backslash gets a backslash before it, so a"b becomes a\"b inside the
        // quotes.
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\")";
}

}  // namespace kelto::jit
