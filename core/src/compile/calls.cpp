// Call lowering: the Call and CallProlog nodes of batched calls, and the
// inlining of callees that make calls of their own.
#include "compile/calls.h"

#include <algorithm>
#include <bit>
#include <string>

#include "base/fatal.h"
#include "compile/compile.h"
#include "compile/specialize.h"
#include "compile/variant.h"
#include "graph/graph.h"
#include "graph/intern_table.h"
#include "graph/template_cache.h"
#include "tape/compiled_body.h"

namespace kelto {
namespace {

// A callee lowered alone over its parameters and globals, as the graph's
// template cache keeps it.
struct TemplateProgram final : CachedTemplate {
    explicit TemplateProgram(IrProgram p) : program(std::move(p)) {}
    // The callee's lowered program; template_for leaves exactly one output per entry of the key's
    // outputs, in the key's order, so a splicer can index them by the position of an output in its
    // set.
    IrProgram program;
};

// A CallProlog runs in the caller's prolog.
IrNode prolog_node(std::uint32_t body, std::uint32_t instances, std::uint32_t args_per_instance, std::uint32_t width) {
    IrNode n = IrNode::call_prolog(body, instances, args_per_instance, width);
    n.pure = true;
    return n;
}

std::uint32_t to_u32(std::uint64_t v) {
    // The width is a product computed in 64 bits, so it cannot wrap before this check; 70000
    // instances of a body with 70000 outputs give 4.9e9, which is past 2^32 - 1 and fatal.
    if (v > 0xFFFFFFFFu) fatal("a call's width fits 32 bits");
    return static_cast<std::uint32_t>(v);
}

// Calls of one instance differ only in the output they read: (binding, start, count).
CallSite instance_key(const CallSite& s) { return CallSite{FuncId{0}, s.binding, s.start, s.count}; }

// The template of a call site, compiled on the same graph on a miss. The
// cache's lock is not held while compiling: two compiles of one key may
// overlap, and the later insertion wins.
std::shared_ptr<const CachedTemplate> template_for(const Graph& graph, const TemplateKey& key,
                                                   std::uint8_t& calls_lowered) {
    // A hit returns at once and leaves calls_lowered untouched; only a miss, through lower_graph,
    // may write it.
    if (std::shared_ptr<const CachedTemplate> found = graph.templates().find(key)) return found;
    const Func& f = graph.func(key.func);
    GlobalsList globals = f.globals(graph);
    if (!globals) fatal("just found");
    // Inputs are the parameters followed by the globals, the same order in which record_call_args
    // builds a site's full argument list, so argument i of a call feeds input i of the template.
    std::vector<SymbolId> inputs(f.params.begin(), f.params.end());
    for (NodeId g : *globals) {
        const Node& nd = graph.node(g);
        if (nd.kind() != NodeKind::Sym) fatal_unreachable("a global is a symbol");
        inputs.push_back(SymbolId{nd.w1()});
    }
    std::vector<NodeId> roots;
    // Only outputs tagged Node are lowered; the others are filled with zeros below.
    for (std::uint32_t o : key.outputs) {
        const FuncOutput& out = f.output(o);
        if (out.tag == OutputTag::Node) roots.push_back(NodeId{out.value});
    }
    std::optional<std::span<const std::uint8_t>> pure;
    // Pure flags exist only when the caller's analysis had them: one per argument, so the
    // template's purity follows the purity of the arguments at this call.
    if (key.pure) pure = std::span<const std::uint8_t>(*key.pure);
    IrProgram program;
    {
        CompileAnalysis analysis = analyze_graph(graph, roots, inputs, pure);
        program = lower_graph(analysis, graph, roots, calls_lowered);
    }
    std::vector<IrOperand> outputs;
    std::size_t next = 0;
    // Rebuilds the outputs in key order: key outputs {0, 1, 2} with output 1 not a node give
    // [lowered 0, new constant 0.0, lowered 1].
    for (std::uint32_t o : key.outputs) {
        if (f.output(o).tag == OutputTag::Node) {
            // Lowering yields one output per root, so running out here means the counts disagree.
            if (next >= program.outputs.size()) fatal("one per expression");
            outputs.push_back(program.outputs[next++]);
        } else {
            IrNode zero = IrNode::constant(0.0);
            zero.pure = true;
            outputs.push_back(IrOperand::node(program.append(zero, {})));
        }
    }
    program.outputs = std::move(outputs);
    auto value = std::make_shared<const TemplateProgram>(std::move(program));
    // The value returned is this compile's own, even when another compile of the same key inserts
    // later and wins the cache slot.
    graph.templates().insert(key, value);
    return value;
}

}  // namespace

std::span<const NodeId> call_site_args(const CompileAnalysis& analysis, const Graph& graph, const CallSite& site) {
    // Only sites with a binding or a callee reading globals were stored in the analysis; every
    // other site reads its arguments straight from the graph's pool, and the emptiness test skips
    // the hash lookup when none were stored.
    if (!analysis.call_args.empty()) {
        auto it = analysis.call_args.find(site);
        if (it != analysis.call_args.end()) return it->second;
    }
    return graph.pool_slice(PoolRange{site.start, site.count});
}

// Lays the call positions out by site: site k owns positions[first[k] .. first[k+1]), ascending;
// sites are numbered in order of first appearance; set_of maps each site to a set number of its
// callee and the sorted distinct outputs it reads; splice marks callees that make calls
// themselves.
CallSites collect_call_sites(const CompileAnalysis& analysis, const Graph& graph) {
    CallSites out;
    out.splice.assign(graph.n_funcs(), 0);
    // Without call targets the graph holds no CallOutput node to look for.
    if (graph.n_call_targets() == 0) {
        // A single zero keeps first one longer than the number of sites, here none.
        out.first.assign(1, 0);
        return out;
    }
    std::vector<std::uint8_t> splice_known(graph.n_funcs(), 0);
    // Number the sites and count their call nodes.
    std::vector<std::uint32_t> site_of(analysis.n_positions(), kNone);
    std::vector<std::uint32_t> counts;
    std::vector<CallSite> sites;
    for (std::uint32_t p = 0; p < analysis.n_positions(); ++p) {
        const Node& nd = graph.node(analysis.reachable[p]);
        if (nd.kind() != NodeKind::CallOutput) continue;
        const CallSite site = call_site_of(graph, nd);
        // A site met again keeps the number it got first and only adds to its count.
        auto [it, fresh] = out.number.try_emplace(site, static_cast<std::uint32_t>(sites.size()));
        if (fresh) {
            sites.push_back(site);
            counts.push_back(0);
        }
        ++counts[it->second];
        site_of[p] = it->second;
        const std::uint32_t f = raw(site.callee);
        if (!at(splice_known, f)) {
            splice_known[f] = 1;
            // has_calls is asked once per callee; splice_known stops repeats.
            out.splice[f] = graph.func(site.callee).has_calls(graph) ? 1 : 0;
        }
    }
    const auto n_sites = static_cast<std::uint32_t>(sites.size());
    out.first.assign(n_sites + 1, 0);
    // Prefix sums of the counts: counts [2, 1] give first [0, 2, 3].
    for (std::uint32_t k = 0; k < n_sites; ++k) out.first[k + 1] = out.first[k] + counts[k];
    out.positions.resize(out.first[n_sites]);
    // One write cursor per site; since p ascends, the positions of each site come out ascending.
    std::vector<std::uint32_t> fill(out.first.begin(), out.first.end() - 1);
    for (std::uint32_t p = 0; p < analysis.n_positions(); ++p) {
        if (site_of[p] != kNone) out.positions[fill[site_of[p]]++] = p;
    }

    struct SetKeyHash {
        std::size_t operator()(const std::vector<std::uint32_t>& words) const {
            return static_cast<std::size_t>(list_word_hash(std::span<const std::uint32_t>(words)));
        }
    };
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, SetKeyHash> numbers;
    out.set_of.reserve(n_sites);
    std::vector<std::uint32_t> key;
    // The key is the callee followed by the sorted distinct outputs its positions read: callee 5
    // reading outputs 2, 0, 2 gives [5, 0, 2] and the set {0, 2}. Sets are stored without the
    // callee, so two callees reading the same outputs still get two set numbers.
    for (std::uint32_t k = 0; k < n_sites; ++k) {
        key.assign(1, raw(sites[k].callee));
        for (std::uint32_t p : out.positions_of(k)) {
            key.push_back(graph.call_target_pair(graph.node(analysis.reachable[p]).w1()).output);
        }
        std::sort(key.begin() + 1, key.end());
        key.erase(std::unique(key.begin() + 1, key.end()), key.end());
        auto [it, fresh] = numbers.try_emplace(key, static_cast<std::uint32_t>(out.sets.size()));
        if (fresh) out.sets.emplace_back(key.begin() + 1, key.end());
        out.set_of.emplace(sites[k], it->second);
    }
    return out;
}

std::uint32_t intern_body(BodyTable& table, std::vector<std::shared_ptr<const FunctionBody>>& bodies,
                          const std::shared_ptr<const FunctionBody>& body) {
    // Bodies are matched by object address: one object gets a single index however many calls use
    // it, while equal bodies in distinct objects get one each.
    auto [it, fresh] = table.by_identity.try_emplace(body.get(), static_cast<std::uint32_t>(bodies.size()));
    if (fresh) bodies.push_back(body);
    return it->second;
}

bool call_takes_prolog(const CompileAnalysis& analysis, const FunctionBody& body,
                       std::span<const std::span<const NodeId>> instances) {
    // A prolog needs the caller's pure flags, a body with state and at least one argument flagged
    // 1; every instance must pass one argument per flag, and each flagged argument must be pure in
    // the caller, else false.
    if (!analysis.pure_given || body.state_len() == 0) return false;
    std::span<const std::uint8_t> flags = body.pure_flags();
    if (std::find(flags.begin(), flags.end(), std::uint8_t{1}) == flags.end()) return false;
    for (std::span<const NodeId> args : instances) {
        if (args.size() != flags.size()) return false;
    }
    for (std::span<const NodeId> args : instances) {
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (flags[i] == 1 && analysis.pure[analysis.position(args[i])] == 0) return false;
        }
    }
    return true;
}

void lower_call_group(const CompileAnalysis& analysis, const Graph& graph, LoweringState& state, BodyTable& table,
                      std::span<const std::vector<std::uint32_t>> sets, FuncId callee, std::uint32_t output_set,
                      std::span<const std::uint32_t> positions) {
    IrProgram& program = state.program;
    // Callee in the high 32 bits, output set in the low 32, so each pair has its own key.
    const std::uint64_t call_key = (std::uint64_t{raw(callee)} << 32) | output_set;
    auto found = table.by_call.find(call_key);
    if (found == table.by_call.end()) {
        // On first use of a pair the body for exactly that output set is built, compiling through
        // compile_body, and its output map is kept with it.
        auto [map, body] = graph.func(callee).body_for_outputs(graph, at(sets, output_set), &compile_body);
        const std::uint32_t index = intern_body(table, program.bodies, body);
        found = table.by_call.emplace(call_key, BodyTableEntry{index, std::move(map), std::move(body)}).first;
    }
    const BodyTableEntry& entry = found->second;
    const FunctionBody& body = *entry.body;
    const std::uint64_t n_outputs = body.n_outputs();

    // Instances in order of first appearance.
    std::unordered_map<CallSite, std::uint32_t, CallInstanceHash, CallInstanceEq> instance_of;
    std::vector<std::span<const NodeId>> instances;
    bool all_pure = true;
    // Instances are deduplicated by binding, start and count; the call node counts as pure only
    // when every position it serves is.
    for (std::uint32_t p : positions) {
        const CallSite site = call_site_of(graph, graph.node(analysis.reachable[check_index(p, analysis.n_positions())]));
        all_pure = all_pure && analysis.pure[p] != 0;
        if (instance_of.try_emplace(instance_key(site), static_cast<std::uint32_t>(instances.size())).second) {
            instances.push_back(call_site_args(analysis, graph, site));
        }
    }
    const auto k = static_cast<std::uint32_t>(instances.size());
    // The argument count per instance is taken from the first instance.
    const auto per_instance = static_cast<std::uint32_t>(at(instances, 0).size());

    bool stateful = false;
    std::optional<std::vector<std::uint32_t>> arg_map;
    // A prolog is considered only when some position is impure; when the body's main inputs are
    // fewer than the arguments, the call reads just those.
    if (!all_pure && call_takes_prolog(analysis, body, instances)) {
        stateful = true;
        std::optional<std::vector<std::uint32_t>> main_inputs = body.main_inputs();
        if (main_inputs && main_inputs->size() < per_instance) arg_map = std::move(main_inputs);
    }

    std::vector<IrOperand> ops;
    std::optional<IrOperand> state_operand;
    if (stateful) {
        std::span<const std::uint8_t> flags = body.pure_flags();
        std::uint32_t n_pure = 0;
        // Operands of the prolog are the flagged arguments of each instance in instance order; its
        // width is k times the state length, e.g. 3 instances with state length 4 give 12.
        for (std::uint8_t f : flags) n_pure += f == 1 ? 1 : 0;
        for (std::span<const NodeId> args : instances) {
            for (std::size_t i = 0; i < args.size(); ++i) {
                if (flags[i] == 1) ops.push_back(lookup_operand(analysis, state, args[i]));
            }
        }
        const std::uint32_t width = to_u32(std::uint64_t{k} * body.state_len());
        state_operand = IrOperand::node(program.append(prolog_node(entry.index, k, n_pure, width), ops));
        ops.clear();
    }
    // Call operands are each instance's arguments, or the mapped subset, in instance order, with
    // the prolog's state as the last operand.
    for (std::span<const NodeId> args : instances) {
        if (arg_map) {
            for (std::uint32_t i : *arg_map) ops.push_back(lookup_operand(analysis, state, at(args, i)));
        } else {
            for (NodeId a : args) ops.push_back(lookup_operand(analysis, state, a));
        }
    }
    if (state_operand) ops.push_back(*state_operand);
    IrNode node = IrNode::call(entry.index, k, per_instance, to_u32(std::uint64_t{k} * n_outputs));
    node.stateful = stateful;
    node.pure = all_pure;
    // The argument map moves into the program's lists, and node.list holds its index there.
    if (arg_map) {
        node.list = static_cast<std::uint32_t>(program.lists.size());
        program.lists.push_back(std::move(*arg_map));
    }
    const std::uint32_t call = program.append(node, ops);

    // Output j of instance i lies at i * n_outputs + j: with 3 outputs, instance 2's output 1 is
    // at 7. An output whose map flag is not 1 reads the constant 0.
    for (std::uint32_t p : positions) {
        const Node& nd = graph.node(analysis.reachable[p]);
        const std::uint32_t output = graph.call_target_pair(nd.w1()).output;
        const OutputMapEntry& m = at(entry.map, output);
        if (m.flag == 1) {
            auto inst = instance_of.find(instance_key(call_site_of(graph, nd)));
            if (inst == instance_of.end()) fatal_missing_key();
            state.operand_of[p] = IrOperand::node(call, to_u32(inst->second * n_outputs + m.position));
        } else {
            state.operand_of[p] = push_const(state, 0.0);
        }
    }
}

void lower_spliced_call(const CompileAnalysis& analysis, const Graph& graph, LoweringState& state,
                        BodyTable& table, const CallSite& site, std::span<const std::uint32_t> output_set,
                        std::span<const std::uint32_t> positions, std::uint8_t& calls_lowered) {
    // Set before any lowering, so a splice always reports that a call was lowered.
    calls_lowered = 1;
    std::span<const NodeId> args = call_site_args(analysis, graph, site);
    std::vector<IrOperand> arg_ops;
    arg_ops.reserve(args.size());
    for (NodeId a : args) arg_ops.push_back(lookup_operand(analysis, state, a));
    // The key carries the caller's purity per argument when flags were given, so templates
    // compiled under different purities are kept apart.
    TemplateKey key{site.callee, {output_set.begin(), output_set.end()}, std::nullopt};
    if (analysis.pure_given) {
        key.pure.emplace();
        for (NodeId a : args) key.pure->push_back(analysis.pure[analysis.position(a)]);
    }
    std::shared_ptr<const CachedTemplate> cached = template_for(graph, key, calls_lowered);
    const auto* tmpl = dynamic_cast<const TemplateProgram*>(cached.get());
    if (tmpl == nullptr) fatal("a template is a program");
    std::vector<IrOperand> outs = splice_bodies(state, table, tmpl->program, arg_ops);
    for (std::uint32_t p : positions) {
        const std::uint32_t output = graph.call_target_pair(graph.node(analysis.reachable[p]).w1()).output;
        // The output set is sorted, as collect_call_sites built it, and the template's outputs
        // follow it, so the found index selects the spliced output.
        auto it = std::lower_bound(output_set.begin(), output_set.end(), output);
        if (it == output_set.end() || *it != output) fatal("in its set: output " + std::to_string(output));
        state.operand_of[p] = at(outs, static_cast<std::size_t>(it - output_set.begin()));
    }
}

// Copies a template into the program: bodies and lists are renumbered into the program's tables,
// constants are shared through const_map, input operands become the caller's arguments, and every
// other node is appended in template order.
std::vector<IrOperand> splice_bodies(LoweringState& state, BodyTable& table, const IrProgram& tmpl,
                                     std::span<const IrOperand> args) {
    IrProgram& program = state.program;
    std::vector<std::uint32_t> body_index;
    body_index.reserve(tmpl.bodies.size());
    for (const std::shared_ptr<const FunctionBody>& b : tmpl.bodies) {
        body_index.push_back(intern_body(table, program.bodies, b));
    }
    const auto n = static_cast<std::uint32_t>(tmpl.nodes.size());
    // Constants map to a shared Const node, every other node to its copy.
    std::vector<std::optional<IrOperand>> constant(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const IrNode& node = tmpl.nodes[i];
        if (node.kind != OpKind::Const) continue;
        // Constants are shared by bit pattern, so 0.0 and -0.0 stay two nodes.
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(node.value());
        auto [it, fresh] = state.const_map.try_emplace(bits);
        if (fresh) {
            IrNode c = IrNode::constant(node.value());
            c.pure = true;
            it->second = IrOperand::node(program.append(c, {}));
        }
        constant[i] = it->second;
    }
    // Copy indices are predicted after the new constants are appended, and hold because the loop
    // below appends the non-constant nodes in that same order with nothing in between.
    std::vector<std::uint32_t> copy_of(n, kNone);
    auto next = static_cast<std::uint32_t>(program.nodes.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!constant[i]) copy_of[i] = next++;
    }
    auto map_operand = [&](const IrOperand& op) -> IrOperand {
        // An input operand becomes the caller's argument at that index.
        if (op.kind == IrOperandKind::FromInput) return at(args, op.index);
        if (op.kind != IrOperandKind::FromNode) fatal_unreachable("an unset operand");
        check_index(op.index, n);
        if (constant[op.index]) return *constant[op.index];
        return IrOperand::node(copy_of[op.index], op.output);
    };
    std::vector<IrOperand> ops;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (constant[i]) continue;
        IrNode node = tmpl.nodes[i];
        // The body index of a Call or CallProlog is renumbered into the program's bodies.
        if (node.kind == OpKind::Call || node.kind == OpKind::CallProlog) node.f[0] = at(body_index, node.body());
        if (node.list != kNone) {
            std::vector<std::uint32_t> list = at(tmpl.lists, node.list);
            node.list = static_cast<std::uint32_t>(program.lists.size());
            program.lists.push_back(std::move(list));
        }
        ops.clear();
        for (const IrOperand& op : tmpl.operands_of(i)) ops.push_back(map_operand(op));
        program.append(node, ops);
    }
    std::vector<IrOperand> outs;
    outs.reserve(tmpl.outputs.size());
    // The template's outputs mapped into the program, one per output of the template.
    for (const IrOperand& o : tmpl.outputs) outs.push_back(map_operand(o));
    return outs;
}

std::shared_ptr<const FunctionBody> compile_body(const Graph& graph, std::span<const NodeId> outputs,
                                                 std::span<const SymbolId> inputs,
                                                 std::optional<std::span<const std::uint8_t>> pure) {
    // The result is a plain compiled body, or a set of variants around it when pure flags were
    // given and variants_worthwhile judges them worth it; without flags the body's flags are
    // empty.
    auto tape = std::make_shared<const Tape>(compile_tape(graph, outputs, inputs, pure));
    std::vector<std::uint8_t> flags;
    if (pure) flags.assign(pure->begin(), pure->end());
    const bool worth_variants = pure && variants_worthwhile(*tape, flags);
    auto body = std::make_shared<const CompiledBody>(std::move(tape), std::move(flags), outputs.size());
    if (worth_variants) return std::make_shared<const VariantSet>(std::move(body));
    return body;
}

}  // namespace kelto
