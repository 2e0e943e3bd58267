// The message of the Panic a callable raises, or "<no panic>".
#pragma once

#include <functional>
#include <string>

#include "base/fatal.h"

namespace kelto {

inline std::string panic_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Panic& p) {
        return p.message();
    }
    return "<no panic>";
}

}  // namespace kelto
