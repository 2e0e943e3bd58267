// A function registered in a graph: its name and parameters. Owned by the graph
// at a stable address.
#pragma once

#include <string>
#include <vector>

#include "ids.h"

namespace kelto {

class Func {
public:
    Func(std::string name, std::vector<SymbolId> params) : name(std::move(name)), params(std::move(params)) {}
    Func(const Func&) = delete;
    Func& operator=(const Func&) = delete;

    std::string name;  // UTF-8 bytes; part of the structural hash of its calls
    std::vector<SymbolId> params;
};

}  // namespace kelto
