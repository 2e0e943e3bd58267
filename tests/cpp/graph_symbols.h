// The symbol of a Sym node, for the tests that name parameters and inputs by
// their nodes.
#pragma once

#include "graph/graph.h"

namespace kelto {

inline SymbolId symbol_of(const Graph& g, NodeId sym) { return SymbolId{g.node(sym).w1()}; }

}  // namespace kelto
