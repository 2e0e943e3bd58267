// Typed u32 ids of the graph's tables.
//
// Each id is its own type so that a NodeId cannot be passed where a FuncId is
// meant; `raw` is the one way back to the index.
#pragma once

#include <cstdint>

namespace kelto {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

enum class NodeId : std::uint32_t {};
enum class SymbolId : std::uint32_t {};
enum class FuncId : std::uint32_t {};
enum class BindingId : std::uint32_t {};

// A call target without a partial application.
inline constexpr BindingId kNoBinding{kNone};

template <class Id>
constexpr std::uint32_t raw(Id id) {
    return static_cast<std::uint32_t>(id);
}

}  // namespace kelto
