// The phases of the tape compiler and the records they pass on.
//
// Each phase is a free function over the records below, so callers that
// rewrite compiled tapes can rerun the later phases on their own programs.
// Only the compiler's sources and its tests include this header; everything
// else goes through compile/compile.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/ids.h"
#include "base/node.h"
#include "compile/compile.h"
#include "graph/graph.h"
#include "graph/mark_set.h"
#include "tape/tape.h"

namespace kelto {

class Graph;

// ---------------------------------------------------------------------------
// Compile IR

enum class IrOperandKind : std::uint32_t { FromNode = 0, FromInput = 1, Unset = 2 };

struct IrOperand {
    IrOperandKind kind = IrOperandKind::Unset;
    std::uint32_t index = 0;   // node index, or input position
    std::uint32_t output = 0;  // which value of the node; 0 for inputs

    static constexpr IrOperand node(std::uint32_t n, std::uint32_t out = 0) {
        return {IrOperandKind::FromNode, n, out};
    }
    static constexpr IrOperand input(std::uint32_t i) { return {IrOperandKind::FromInput, i, 0}; }
    bool is_node() const { return kind == IrOperandKind::FromNode; }
    friend bool operator==(const IrOperand&, const IrOperand&) = default;
};

// One node of the program, in the vocabulary of TapeOp (OpKind doubles as the
// IR kind). It reads operands [op_start, op_start + op_count) of the program
// and produces `width` values. Kind-specific numbers live in `f` and are read
// through the named accessors; the one optional list of a node (the epilogue
// words of Gemv/Gemm, the argument map of a Call) is an index into
// IrProgram::lists, kNone when absent.
struct IrNode {
    OpKind kind = OpKind::Const;
    std::uint8_t op = 0;    // UnaryKind, BinaryKind, CmpKind or ReduceKind code
    bool pure = false;      // depends only on constants and pure inputs
    bool stateful = false;  // Call: the last operand is the CallProlog's state
    std::uint32_t op_start = 0;
    std::uint32_t op_count = 0;
    std::uint32_t width = 1;
    std::uint32_t f[3] = {0, 0, 0};
    std::uint32_t list = kNone;

    double value() const;  // Const
    std::int32_t exponent() const { return static_cast<std::int32_t>(f[0]); }  // Powi
    std::uint32_t dot_n() const { return f[0]; }
    std::uint32_t rows() const { return f[0]; }  // Gemv
    std::uint32_t cols() const { return f[1]; }  // Gemv
    std::uint32_t gemm_m() const { return f[0]; }
    std::uint32_t gemm_k() const { return f[1]; }
    std::uint32_t gemm_n() const { return f[2]; }
    std::uint32_t solve_n() const { return f[0]; }
    std::uint32_t nrhs() const { return f[1]; }   // Solve
    std::uint32_t batch() const { return f[2]; }  // Solve
    std::uint32_t body() const { return f[0]; }   // Call, CallProlog
    std::uint32_t instances() const { return f[1]; }
    std::uint32_t args_per_instance() const { return f[2]; }

    static IrNode constant(double value);
    static IrNode scalar(OpKind kind, std::uint8_t op = 0);  // one-value kinds without numbers
    static IrNode powi(std::int32_t exponent);
    static IrNode dot(std::uint32_t n);
    static IrNode gemv(std::uint32_t rows, std::uint32_t cols);
    static IrNode gemm(std::uint32_t m, std::uint32_t k, std::uint32_t n);
    static IrNode solve(std::uint32_t n, std::uint32_t nrhs, std::uint32_t batch);
    // `instances` calls of body `body`, `width` values in all.
    static IrNode call(std::uint32_t body, std::uint32_t instances, std::uint32_t args_per_instance,
                       std::uint32_t width);
    static IrNode call_prolog(std::uint32_t body, std::uint32_t instances, std::uint32_t args_per_instance,
                              std::uint32_t width);
};

struct IrProgram {
    std::vector<IrNode> nodes;
    std::vector<IrOperand> operands;
    std::vector<std::shared_ptr<const FunctionBody>> bodies;
    std::vector<IrOperand> outputs;
    std::optional<std::uint32_t> nan_node;  // the fuse phase's NaN placeholder
    std::vector<std::vector<std::uint32_t>> lists;  // named by IrNode::list

    // The operand range of node `n`; fatal when the node or its range is out of bounds.
    std::span<const IrOperand> operands_of(std::uint32_t n) const;
    // Appends `node` reading `ops` (its op_start and op_count are set here); returns its index.
    std::uint32_t append(IrNode node, std::span<const IrOperand> ops);
};

// ---------------------------------------------------------------------------
// Analysis

// One instance of a call, whichever output is read: the site's (binding,
// start, count), the callee left out.
struct CallInstanceHash {
    std::size_t operator()(const CallSite& s) const;
};
struct CallInstanceEq {
    bool operator()(const CallSite& a, const CallSite& b) const {
        return a.binding == b.binding && a.start == b.start && a.count == b.count;
    }
};

// Node and symbol tables sized for a graph, reused between the compiles of one
// thread. A position or input counts only for a member of its visit set; both
// sets are reset together, so their epochs agree.
struct AnalysisBuffers {
    VisitSet nodes;  // the cone
    std::vector<std::uint32_t> node_pos;
    // Per node id of the cone, written in ascending order before any user
    // reads it: kPureBit when pure, kFusableBit for a Mul or Neg.
    std::vector<std::uint8_t> node_bits;
    // Per node id, for one phase at a time; holds nothing between phases.
    std::vector<std::uint32_t> node_scratch;
    // The cone again, a bit per node id, for the walk's tests: small enough to
    // stay in cache where `nodes` is not. All clear between analyses.
    std::vector<std::uint64_t> cone_bits;
    VisitSet symbols;  // the inputs
    std::vector<std::uint32_t> symbol_input;
    // The per-position tables of the last analysis on this thread, lent to
    // the next one with their capacity.
    std::vector<NodeId> reachable;
    std::vector<std::uint8_t> pure;
    std::vector<std::uint32_t> fuse_into;
    // Per position, for the analysis alone.
    std::vector<std::uint8_t> is_output;
    std::vector<std::uint32_t> use_count;
};

// The thread's waiting buffers (fresh ones when a compile on this thread holds
// them), reset, with room for the given counts.
std::unique_ptr<AnalysisBuffers> take_analysis_buffers(std::uint32_t n_nodes, std::uint32_t n_symbols);
// Parks buffers in the thread's slot, releasing any that wait there.
void recycle_compile_buffers(std::unique_ptr<AnalysisBuffers> buffers);

inline constexpr std::uint32_t kNoPosition = kNone;

// What the later phases need to know of the cone. Positions index `reachable`
// (ascending NodeIds). Dropping it gives its buffers back to the thread, also
// when a fatal error unwinds the compile.
class CompileAnalysis {
public:
    CompileAnalysis() = default;
    CompileAnalysis(CompileAnalysis&&) = default;
    CompileAnalysis& operator=(CompileAnalysis&&);
    ~CompileAnalysis();

    std::vector<NodeId> reachable;
    std::vector<std::uint8_t> pure;         // per position
    std::vector<std::uint32_t> fuse_into;   // per position: the Add that absorbs it, or kNoPosition
    // Full argument lists (arguments, bound values merged, then the callee's
    // globals) of call sites with a binding or whose callee reads globals.
    std::unordered_map<CallSite, std::vector<NodeId>, CallSiteHash> call_args;
    bool pure_given = false;

    std::uint32_t n_positions() const { return static_cast<std::uint32_t>(reachable.size()); }
    // The position of a reached node; fatal for a node outside the cone.
    std::uint32_t position(NodeId id) const;
    // The input position of a symbol, or kNone when it is not an input.
    std::uint32_t input_of(SymbolId s) const;
    const AnalysisBuffers& buffers() const { return *buffers_; }
    // A value per node id for the phase running now (entries of the cone
    // only, unset until the phase writes them), so a phase that reads values
    // of operands indexes by id instead of looking up positions.
    std::vector<std::uint32_t>& scratch_by_id() const { return buffers_->node_scratch; }

private:
    friend CompileAnalysis analyze_graph(const Graph&, std::span<const NodeId>, std::span<const SymbolId>,
                                         std::optional<std::span<const std::uint8_t>>);
    // Hands the buffers, with the per-position tables, back to the thread.
    void release_buffers();
    std::unique_ptr<AnalysisBuffers> buffers_;
};

CompileAnalysis analyze_graph(const Graph& graph, std::span<const NodeId> outputs, std::span<const SymbolId> inputs,
                              std::optional<std::span<const std::uint8_t>> pure);

// ---------------------------------------------------------------------------
// Grouping

enum class GroupKind : std::uint8_t { Calls = 0, Gemv = 1, Gemm = 2, Solve = 3, SolveMany = 4, SolveBatch = 5 };

// Systems that share one matrix; a SolveBatch holds several of these.
struct SolveEntry {
    std::vector<NodeId> matrix;       // n * n ids, row-major
    std::vector<PoolRange> systems;   // each: matrix then right-hand side
};

struct GroupKey {
    GroupKind kind = GroupKind::Solve;
    FuncId callee{};                  // Calls
    std::uint32_t level = 0;          // Calls, Gemv
    std::uint8_t pure = 0;            // Calls, Gemv, Solve
    std::uint32_t output_set = 0;     // Calls
    std::vector<NodeId> column;       // Gemv
    std::vector<std::vector<NodeId>> rows, columns;  // Gemm
    PoolRange system;                 // Solve
    std::vector<SolveEntry> entries;  // SolveMany (one entry), SolveBatch
};

struct Group {
    GroupKey key;
    std::vector<std::uint32_t> members;  // positions
    // Gemm: each member's output (row * columns + column), in member order;
    // empty for every other kind.
    std::vector<std::uint32_t> member_outputs;
};

inline constexpr std::uint32_t kNoGroup = kNone;

struct Grouping {
    std::vector<Group> groups;
    std::vector<std::uint32_t> membership;  // per position: a group index or kNoGroup
};

// A Dot of 2k operands reads its row (the first k) against its column vector
// (the last k).
struct DotHalves {
    std::span<const NodeId> row, column;
};
// The halves of the Dot at position `member`; fatal when it is not a Dot.
DotHalves dot_halves(const CompileAnalysis& analysis, const Graph& graph, std::uint32_t member);

using OutputSetIndex = std::unordered_map<CallSite, std::uint32_t, CallSiteHash>;

// Decides which nodes lower together as one kernel or one batched call.
// `splice` has one flag per FuncId of the graph (callees that are inlined).
Grouping collect_groups(const CompileAnalysis& analysis, const Graph& graph, const OutputSetIndex& output_sets,
                        std::span<const std::uint8_t> splice);

// ---------------------------------------------------------------------------
// Lowering

struct LoweringState {
    IrProgram program;
    std::vector<IrOperand> operand_of;  // per position, Unset until lowered
    std::unordered_map<std::uint64_t, IrOperand> const_map;  // constants shared by spliced templates
};

// Appends a new pure Const node (never shared) and returns its operand.
IrOperand push_const(LoweringState& state, double value);
// The operand that stands for a graph node; fatal when it was not lowered yet.
IrOperand lookup_operand(const CompileAnalysis& analysis, const LoweringState& state, NodeId id);

// Keeps the capacity of a program's node and operand arrays for the next
// lowering on this thread; the program is spent.
void recycle_ir_program(IrProgram& program);

// `calls_lowered` is set when a callee template was spliced in.
IrProgram lower_graph(const CompileAnalysis& analysis, const Graph& graph, std::span<const NodeId> outputs,
                      std::uint8_t& calls_lowered);

// ---------------------------------------------------------------------------
// Later phases

// Joins independent calls of one body; runs only when calls were spliced.
void merge_calls(IrProgram& program);
// Folds single Add, Sub and Neg readers of product values into the products.
void fuse_epilogues(IrProgram& program, std::optional<std::span<const std::uint8_t>> pure);
// Every node once, each after the nodes it reads; pure nodes lead.
std::vector<std::uint32_t> schedule_order(const IrProgram& program);
// Runs of consecutive call ops that neither read nor overwrite each other's
// values, never across the prolog's end; read through call_footprint.
std::vector<Stage> form_stages(const Tape& tape);
// Gives each call op of a stage its own stretch of the gather area, K x its
// argument stride long, one after another; returns the longest stage's need.
std::uint64_t assign_gather_offsets(Tape& tape);
// Writes the tape for `order`; n_inputs is left 0 for the caller.
Tape emit_tape(const IrProgram& program, std::span<const std::uint32_t> order, bool prolog_requested);

}  // namespace kelto
