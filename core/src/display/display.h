// Human-readable text of an expression: one nested line for small expressions,
// numbered lines (one per inner node, shared subexpressions once) above 4096
// estimated characters. Every character is part of the module's interface.
#pragma once

#include <string>

#include "graph/graph.h"

namespace kelto {

std::string expression_text(const Graph& graph, NodeId root);

// Shortest round-trip digits: decimal notation for 0 and 1e-4 <= |v| < 1e16
// ("100.0", "0.0001"), else exponent notation ("1e16", "-2.5e-7"); "inf",
// "-inf", "NaN".
std::string format_constant(double value);

}  // namespace kelto
