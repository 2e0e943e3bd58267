// A graph whose inputs are the symbols a0, a1, ... in order, for the tests
// that compile graphs to tapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compile/compile.h"
#include "graph/graph.h"
#include "tape/dump.h"

namespace kelto::test {

struct InputGraph {
    Graph g;
    std::vector<NodeId> syms;
    std::vector<SymbolId> ids;

    explicit InputGraph(std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string name = "a";
            name += std::to_string(i);
            syms.push_back(g.sym(name));
            ids.push_back(SymbolId{i});
        }
    }
    std::vector<NodeId> take(std::uint32_t from, std::uint32_t count) const {
        return {syms.begin() + from, syms.begin() + from + count};
    }
    NodeId operator[](std::uint32_t i) const { return syms.at(i); }
    Tape compile(const std::vector<NodeId>& outputs) const { return compile_tape(g, outputs, ids); }
    std::string dump(const std::vector<NodeId>& outputs) const { return dump_tape(compile(outputs)); }
};

}  // namespace kelto::test
