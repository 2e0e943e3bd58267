// Lowering of call nodes, inside the compiler: which callees are inlined,
// the output set of every call site, Call and CallProlog nodes over shared
// callee bodies, and the cached templates that inline a callee that itself
// makes calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "compile/phases.h"
#include "graph/func.h"
#include "tape/body.h"

namespace kelto {

class Graph;

// The call sites of one lowering run.
struct CallSites {
    // Output sets: each distinct (callee, ascending output list) numbered.
    std::vector<std::vector<std::uint32_t>> sets;
    OutputSetIndex set_of;  // call site -> its output set
    // Call sites numbered in order of their first CallOutput position.
    std::unordered_map<CallSite, std::uint32_t, CallSiteHash> number;
    // Per numbered site, the positions of its CallOutput nodes, ascending:
    // positions[first[k]] .. positions[first[k + 1] - 1].
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> positions;
    // Per FuncId: 1 when the callee's outputs reach calls of their own, so
    // that its call sites are inlined from a template.
    std::vector<std::uint8_t> splice;

    std::uint32_t n_sites() const { return static_cast<std::uint32_t>(number.size()); }
    std::span<const std::uint32_t> positions_of(std::uint32_t site) const {
        return std::span<const std::uint32_t>(positions).subspan(first[site], first[site + 1] - first[site]);
    }
};

CallSites collect_call_sites(const CompileAnalysis& analysis, const Graph& graph);

// The argument list of a call site: the analysis's full list (parameters with
// bound values merged, then the callee's globals) where it keeps one, else
// the node's own argument range.
std::span<const NodeId> call_site_args(const CompileAnalysis& analysis, const Graph& graph, const CallSite& site);

// The callee bodies met by one lowering run, each listed in the program's
// `bodies` once however many call groups or templates use it.
struct BodyTableEntry {
    std::uint32_t index = 0;
    OutputMap map;
    std::shared_ptr<const FunctionBody> body;
};
struct BodyTable {
    std::unordered_map<std::uint64_t, BodyTableEntry> by_call;  // (callee << 32 | output set)
    std::unordered_map<const FunctionBody*, std::uint32_t> by_identity;
};

// The index of `body` in `bodies`, appended on first sight.
std::uint32_t intern_body(BodyTable& table, std::vector<std::shared_ptr<const FunctionBody>>& bodies,
                          const std::shared_ptr<const FunctionBody>& body);

// Whether the instances (argument lists) of a call group can run the body's
// prolog in the caller's prolog: the compile has pure flags, the body has a
// state and pure arguments, and every instance passes caller-pure values for
// them.
bool call_takes_prolog(const CompileAnalysis& analysis, const FunctionBody& body,
                       std::span<const std::span<const NodeId>> instances);

// Lowers the CallOutput nodes at `positions` (one callee, one output set) into
// one Call node, preceded by a CallProlog node when the group takes a prolog,
// and sets their operands.
void lower_call_group(const CompileAnalysis& analysis, const Graph& graph, LoweringState& state, BodyTable& table,
                      std::span<const std::vector<std::uint32_t>> sets, FuncId callee, std::uint32_t output_set,
                      std::span<const std::uint32_t> positions);

// Inlines the call site at `positions` from the callee's cached template,
// compiling and caching the template on a miss; sets `calls_lowered`.
void lower_spliced_call(const CompileAnalysis& analysis, const Graph& graph, LoweringState& state,
                        BodyTable& table, const CallSite& site, std::span<const std::uint32_t> output_set,
                        std::span<const std::uint32_t> positions, std::uint8_t& calls_lowered);

// Appends a copy of `tmpl`'s nodes with its inputs replaced by `args`; returns
// the caller-side operand of each template output. Constants are shared
// through the lowering's const_map.
std::vector<IrOperand> splice_bodies(LoweringState& state, BodyTable& table, const IrProgram& tmpl,
                                     std::span<const IrOperand> args);

// Compiles a function body for the body cache (see BodyCompiler): a variant
// set over the compiled body when it has pure arguments and selects that
// they could resolve, else the compiled body itself.
std::shared_ptr<const FunctionBody> compile_body(const Graph& graph, std::span<const NodeId> outputs,
                                                 std::span<const SymbolId> inputs,
                                                 std::optional<std::span<const std::uint8_t>> pure);

}  // namespace kelto
