// Variant sets: choosing, building and running the specialised variants of a
// function body per call instance.
#include "compile/variant.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "compile/compile.h"
#include "graph/intern_table.h"
#include "semantics/semantics.h"
#include "tape/scratch.h"

namespace kelto {
namespace {

using CompileFn = decltype(NativeCompiler::compile);

// Chooses a specialised variant of a body for each call instance and runs it in place of the base.
// The prolog evaluates the shared table's condition program on the pure arguments to get a select
// pattern. It then finds or builds that pattern's variant, either inline or through a spawned job,
// runs the variant's prolog and writes its index into the state slot at base_state_len. main and
// main_batch read that slot back and run the same variant. With a compiler, a variant runs only
// once its native form is in NativeCells; index 0, the base, runs meanwhile.
constexpr std::string_view kForeignState = "a state laid out under another variant policy";
// The largest index a batch carries per instance; larger state values clamp to it.
constexpr std::uint64_t kMaxIndex = 0xFFFFFFFF;

// A buffer of the thread's scratch pool, given back when it goes out of scope.
template <class T>
class Pooled {
public:
    // Takes a buffer from the pool, or allocates one when the pool gives none. It may still hold
    // an earlier user's contents, so each caller here resizes, assigns or clears it before
    // reading.
    Pooled() : buffer_(scratch_take<T>()) {
        if (!buffer_) buffer_ = std::make_unique<T>();
    }
    Pooled(const Pooled&) = delete;
    Pooled& operator=(const Pooled&) = delete;
    // A buffer is dropped, not pooled, when a failure unwinds past it.
    ~Pooled() {
        // The count taken at construction tells unwinding apart: a destructor run by a newer
        // exception sees a higher count and lets the buffer be freed.
        if (std::uncaught_exceptions() == uncaught_) scratch_give_back(std::move(buffer_));
    }
    T& operator*() { return *buffer_; }
    T* operator->() { return buffer_.get(); }

private:
    std::unique_ptr<T> buffer_;
    int uncaught_ = std::uncaught_exceptions();
};

// Compiles variant i through its body's extern cache under `key`, so a variant already compiled
// for the same key reuses that form; a null result leaves the cell empty.
void compile_native_variant(const VariantTable& table, const CompileFn& compile, NativeCells& cells,
                            std::uint64_t i, std::uint64_t key) {
    std::shared_ptr<const CompiledBody> body = table.variant(i);
    std::shared_ptr<const FunctionBody> form = body->extern_cache()->get_or_insert_with(
        key, [&] { return compile(*body->tape(), body->pure_flags(), body->n_outputs()); });
    if (form) cells.cells[check_index(i, cells.size)].set(std::move(form));
}

// When the compile gives nothing the cell stays empty and the condition tape
// keeps being interpreted; nobody asks again.
void compile_native_condition(const VariantTable& table, const CompileFn& compile, SetOnce<FunctionBody>& cell) {
    // Nothing to compile when no condition has been built yet or it has no program.
    const ConditionInfo* condition = table.condition();
    if (condition == nullptr || !condition->program) return;
    const ConditionProgram& program = *condition->program;
    if (std::shared_ptr<const FunctionBody> form = compile(*program.condition_tape, {}, program.n_conditions())) {
        cell.set(std::move(form));
    }
}

// Byte i is 1 when condition i is nonzero or NaN, 0 for +0.0 and -0.0. One
// pooled vector holds the inputs, the outputs and the condition's work array.
void compute_pattern(const FunctionBody* native, const ConditionProgram& program, std::span<const double> pure_args,
                     std::span<const std::uint8_t> flags, SelectPattern& pattern) {
    // Example: flags {1,0,1} with pure_args {a,b} give inputs {a, NaN, b}; the buffer is laid out
    // as n_in inputs, then k outputs, then the work array.
    const std::size_t n_in = flags.size(), k = program.n_conditions();
    // The work length follows whichever form runs: the native condition when it has been compiled,
    // else the condition tape.
    const std::size_t work_len = native != nullptr ? native->work_len() : program.condition_tape->work_len();
    Pooled<std::vector<double>> buffer;
    grow_values(*buffer, n_in + k + work_len, 0.0, "the select conditions' work array");
    const std::span<double> all(*buffer);
    const std::span<double> inputs = all.first(n_in), outputs = all.subspan(n_in, k),
                            work = all.subspan(n_in + k, work_len);
    std::size_t next = 0;
    for (std::size_t i = 0; i < n_in; ++i) {
        if (flags[i] == 0) {
            inputs[i] = kQuietNan;
            continue;
        }
        // Pure arguments are consumed in order, one per nonzero flag; running out of them is
        // fatal.
        if (next >= pure_args.size()) fatal("one value per pure argument");
        inputs[i] = pure_args[next++];
    }
    if (native != nullptr) {
        native->eval_with_work(inputs, work, outputs);
    } else {
        program.condition_tape->eval(inputs, work, outputs);
    }
    pattern.resize(k);
    for (std::size_t i = 0; i < k; ++i) pattern[i] = outputs[i] != 0.0 ? 1 : 0;
}

// Row `m` of rows `stride` apart, `len` long; fatal when it does not fit.
template <class T>
std::span<T> row_of(std::span<T> all, std::uint64_t m, std::uint64_t stride, std::uint64_t len) {
    // Example: m 2, stride 5, len 3 gives the slice [10, 13).
    const std::uint64_t start = m * stride;
    check_range(start, start + len, all.size());
    return all.subspan(start, len);
}

bool all_equal(std::span<const std::uint32_t> v) {
    // An empty span gives true without reading v[0]; both batch callers return before this when
    // there are no instances.
    return std::all_of(v.begin(), v.end(), [&](std::uint32_t x) { return x == v[0]; });
}

}  // namespace

std::uint64_t variant_of_state(double value) {
    // Out-of-range cases are settled before the cast, since converting a double outside the uint64
    // range is undefined; 2.7 gives 2.
    if (!(value > 0.0)) return 0;  // NaN too
    if (value >= 18446744073709551616.0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(value);
}

ConditionInfo build_condition_info(const CompiledBody& base) {
    ConditionInfo info;
    info.program = build_condition_program(*base.tape(), base.pure_flags());
    if (!info.program) return info;
    const std::size_t k = info.program->n_conditions();
    // The gain is estimated from these two extreme patterns only, all conditions true and all
    // false, not from every pattern.
    const SelectPattern extremes[] = {SelectPattern(k, 1), SelectPattern(k, 0)};
    info.gain_percent = estimated_gain_percent(estimate_specialized_sizes(*base.tape(), *info.program, extremes));
    return info;
}

// ---------------------------------------------------------------------------
// VariantTable

// Eight pattern bytes to a word through the word hasher.
std::size_t VariantTable::PatternHash::operator()(const SelectPattern& p) const {
    WordHasher h;
    // The size goes in first because padding packs {1} and {1,0} into the same word 1.
    h.add(p.size());
    for (std::size_t i = 0; i < p.size(); i += 8) {
        std::uint64_t word = 0;
        for (std::size_t j = i; j < std::min(i + 8, p.size()); ++j) word |= std::uint64_t{p[j]} << (8 * (j - i));
        h.add(word);
    }
    return static_cast<std::size_t>(h.h);
}

VariantTable::VariantTable(std::shared_ptr<const CompiledBody> base)
    : base_ops(base->tape()->ops.size()), base_state_len(base->tape()->state_len), variants_{std::move(base)} {}

std::shared_ptr<const CompiledBody> VariantTable::variant(std::uint64_t i) const {
    auto guard = variants_mutex_.read();
    return at(variants_, i);
}

std::size_t VariantTable::n_variants() const {
    auto guard = variants_mutex_.read();
    return variants_.size();
}

std::uint32_t VariantTable::add_variant(const ConditionInfo& condition, std::span<const std::uint8_t> pattern,
                                        std::uint64_t max) {
    if (n_variants() >= max) {
        // The exchange lets only the first caller to hit the limit report it, once for the whole
        // table.
        if (!limit_reported.exchange(true)) {
            phase_observer()->record(1, "kelto: a body keeps " + std::to_string(max) +
                                            " variants; later patterns run it whole");
        }
        return 0;
    }
    if (!condition.program) fatal("a variant needs a condition program");
    std::shared_ptr<const CompiledBody> base = variant(0);
    Tape t = specialize_tape(*base->tape(), *condition.program, pattern);
    // A specialisation is kept only with fewer ops and no more state than the base, so its state
    // still fits ahead of the index slot at base_state_len; otherwise the pattern maps to 0.
    if (t.ops.size() >= base_ops || t.state_len > base_state_len) return 0;
    std::span<const std::uint8_t> flags = base->pure_flags();
    auto body = std::make_shared<const CompiledBody>(std::make_shared<const Tape>(std::move(t)),
                                                     std::vector<std::uint8_t>(flags.begin(), flags.end()),
                                                     base->n_outputs());
    auto guard = variants_mutex_.write();
    variants_.push_back(std::move(body));
    return static_cast<std::uint32_t>(variants_.size() - 1);
}

const ConditionInfo& VariantTable::ensure_condition() {
    // Checked without the lock first, then again under it, so one caller builds the info and
    // latecomers find it stored.
    if (const ConditionInfo* c = condition_.get()) return *c;
    auto guard = condition_build_.lock();
    if (const ConditionInfo* c = condition_.get()) return *c;
    condition_.set(std::make_shared<const ConditionInfo>(build_condition_info(*variant(0))));
    return *condition_.get();
}

void VariantTable::set_condition(ConditionInfo info) {
    condition_.set(std::make_shared<const ConditionInfo>(std::move(info)));
}

// ---------------------------------------------------------------------------
// VariantSet

VariantSet::VariantSet(std::shared_ptr<const CompiledBody> base)
    : VariantSet(std::make_shared<VariantTable>(std::move(base)), std::nullopt, VariantPolicy{}) {}

VariantSet::VariantSet(std::shared_ptr<VariantTable> table, std::optional<NativeCompiler> compiler,
                       VariantPolicy policy)
    : compiler_(std::move(compiler)),
      n_(static_cast<std::size_t>(std::max<std::uint64_t>(policy.max_variants, 1))),
      variant_cells_(std::make_unique<SetOnce<CompiledBody>[]>(n_)),
      native_cells_(std::make_shared<NativeCells>(n_)),
      native_requested_(std::make_unique<std::atomic<bool>[]>(n_)),
      table_(std::move(table)),
      base_(table_->variant(0)),
      native_condition_(std::make_shared<SetOnce<FunctionBody>>()),
      policy_(policy) {
    main_inputs_ = base_->tape()->main_inputs();
    variant_cells_[0].set(base_);
    const std::size_t built = std::min(n_, table_->n_variants());
    // Variants the shared table already holds get their native forms compiled on this thread, even
    // when a spawner exists.
    for (std::size_t i = 0; i < built; ++i) request_native(i, true);
    const ConditionInfo* condition = table_->condition();
    // If the condition is already built, its native form is compiled now too; the flag keeps
    // variant_index from requesting it again.
    if (condition != nullptr && condition->program && compiler_ && !condition_native_requested_.exchange(true)) {
        compile_native_condition(*table_, compiler_->compile, *native_condition_);
    }
}

std::uint32_t VariantSet::variant_index(std::span<const double> pure_args) const {
    // With specialisation off, or with no compiler while interpreted variants are not allowed,
    // every instance runs the base.
    if (!policy_.enabled || (!compiler_ && !policy_.interpreted)) return 0;
    const bool spawner = compiler_ && compiler_->spawn;

    const ConditionInfo* condition = table_->condition();
    // Condition not built yet: a spawner gets one job per table and this call runs the base;
    // without a spawner the condition is built here, and concurrent callers wait until it is
    // stored.
    if (condition == nullptr) {
        if (spawner) {
            if (!table_->condition_job_requested.exchange(true)) {
                compiler_->spawn([table = table_] {
                    table->set_condition(build_condition_info(*table->variant(0)));
                    table->finished_jobs.fetch_add(1);
                });
            }
            return 0;
        }
        condition = &table_->ensure_condition();
    }
    // A body with no pure-conditioned select, or whose estimated gain is below the policy's
    // threshold, runs the base.
    if (!condition->program || condition->gain_percent < policy_.min_gain_percent) return 0;

    // Requested once per set; until the native condition lands, compute_pattern interprets the
    // condition tape.
    if (compiler_ && native_condition_->get() == nullptr && !condition_native_requested_.exchange(true)) {
        if (spawner) {
            compiler_->spawn([table = table_, compile = compiler_->compile, cell = native_condition_] {
                compile_native_condition(*table, compile, *cell);
                table->finished_jobs.fetch_add(1);
            });
        } else {
            compile_native_condition(*table_, compiler_->compile, *native_condition_);
        }
    }

    Pooled<SelectPattern> pattern;
    compute_pattern(native_condition_->get(), *condition->program, pure_args, base_->pure_flags(), *pattern);

    std::uint32_t index = 0;
    bool hand_over = false;
    {
        auto guard = table_->patterns_mutex.lock();
        auto found = table_->patterns.find(*pattern);
        if (found != table_->patterns.end()) {
            if (found->second.pending) return 0;
            index = found->second.index;
        } else if (spawner) {
            // The pending entry, recorded under the lock, keeps concurrent calls with the same
            // pattern from spawning a second job.
            table_->patterns.emplace(*pattern, VariantTable::PatternEntry{true, 0});
            hand_over = true;
        } else {
            // Added under the pattern lock: variants of one table are built one at a time.
            index = table_->add_variant(*condition, *pattern, policy_.max_variants);
            table_->patterns.emplace(*pattern, VariantTable::PatternEntry{false, index});
        }
    }
    if (hand_over) {
        // Handed over with the pattern lock released: the job takes it to
        // record its result, and a spawner may run the job before it returns.
        compiler_->spawn([table = table_, key = SelectPattern(*pattern), max = policy_.max_variants] {
            const ConditionInfo* c = table->condition();
            const std::uint32_t added = c != nullptr && c->program ? table->add_variant(*c, key, max) : 0;
            {
                auto guard = table->patterns_mutex.lock();
                // The entry becomes final even when added is 0, so a pattern that did not shrink
                // the tape, or that hit the limit, is never built again.
                table->patterns[key] = VariantTable::PatternEntry{false, added};
            }
            table->finished_jobs.fetch_add(1);
        });
        return 0;
    }
    // The table is shared with sets whose policy may allow more variants; an index this set cannot
    // hold in a state runs the base.
    if (index >= n_) return 0;
    // With a compiler, a variant runs only in native form, and the base runs until that form
    // lands. Without a spawner, request_native compiles inline, so the recheck can already
    // succeed.
    if (compiler_ && native_cells_->cells[index].get() == nullptr) {
        if (variant_cells_[index].get() == nullptr) variant_cells_[index].set(table_->variant(index));
        request_native(index, false);
        if (native_cells_->cells[index].get() == nullptr) return 0;
    }
    return index;
}

const FunctionBody& VariantSet::variant_body(std::uint64_t i) const {
    if (i >= n_) fatal(kForeignState);
    if (const FunctionBody* native = native_cells_->cells[i].get()) return *native;
    // The compiled body is fetched from the table on first use (fatal if the table has no variant
    // i), and its native compile is requested so later calls can switch to it.
    if (variant_cells_[i].get() == nullptr) variant_cells_[i].set(table_->variant(i));
    request_native(i, false);
    return *variant_cells_[i].get();
}

void VariantSet::request_native(std::uint64_t i, bool synchronous) const {
    if (!compiler_) return;
    // Each index is requested at most once per set, whatever the outcome; a compile that gives
    // nothing is not retried.
    if (native_requested_[check_index(i, n_)].exchange(true)) return;
    if (!synchronous && compiler_->spawn) {
        // The job holds the table and cells by shared pointer, so it can outlive this set.
        compiler_->spawn([table = table_, compile = compiler_->compile, cells = native_cells_, i,
                          key = compiler_->key] {
            compile_native_variant(*table, compile, *cells, i, key);
            table->finished_jobs.fetch_add(1);
        });
    } else {
        compile_native_variant(*table_, compiler_->compile, *native_cells_, i, compiler_->key);
    }
}

void VariantSet::store_index(std::span<double> state, std::uint64_t sv, std::uint32_t index) const {
    const std::uint64_t base = table_->base_state_len;
    // Example: with base_state_len 5 and a variant state length of 3, state[3..5) is zeroed and
    // the index goes to state[5]; state must be longer than base_state_len.
    check_range(sv, base, state.size());
    check_index(base, state.size());
    std::fill(state.begin() + static_cast<std::ptrdiff_t>(sv), state.begin() + static_cast<std::ptrdiff_t>(base), 0.0);
    state[base] = static_cast<double>(index);
}

void VariantSet::prolog(std::span<const double> pure_args, std::span<double>, std::span<double> state) const {
    const std::uint32_t b = variant_index(pure_args);
    const FunctionBody& v = variant_body(b);
    const std::uint64_t sv = v.state_len();
    check_range(0, sv, state.size());
    // The work span passed in is not used: the chosen variant gets a scratch array sized by its
    // own work_len, and only its first sv state values.
    with_scratch(kCalleeWorkArray, v.work_len(), 0.0,
                 [&](std::span<double> work) { v.prolog(pure_args, work, state.first(sv)); });
    store_index(state, sv, b);
}

void VariantSet::main(std::span<const double> args, std::span<const double> state, std::span<double>,
                      std::span<double> out) const {
    const FunctionBody& v = variant_body(variant_of_state(at(state, table_->base_state_len)));
    const std::uint64_t sv = v.state_len();
    check_range(0, sv, state.size());
    with_scratch(kCalleeWorkArray, v.work_len(), 0.0,
                 [&](std::span<double> work) { v.main(args, state.first(sv), work, out); });
}

template <class Run>
void VariantSet::for_each_group(std::span<const std::uint32_t> indices, const BatchLayout& layout, Run&& run) const {
    // A counting sort by variant index. Example with indices {2,0,2} and n_ 3: counts give offsets
    // {0,1,1,3} and cursor starts at {0,1,1}, so rows becomes {row 1, row 0, row 2}. The groups
    // are then v0 with one row and v2 with two.
    Pooled<std::vector<std::uint64_t>> offsets, cursor;
    Pooled<std::vector<std::uint32_t>> rows;
    offsets->assign(n_ + 1, 0);
    for (std::uint32_t v : indices) ++(*offsets)[check_index(v, n_) + 1];
    for (std::size_t v = 0; v < n_; ++v) (*offsets)[v + 1] += (*offsets)[v];
    cursor->assign(offsets->begin(), offsets->end() - 1);
    rows->resize(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        (*rows)[(*cursor)[indices[i]]++] = static_cast<std::uint32_t>(layout.row(i));
    }
    for (std::size_t v = 0; v < n_; ++v) {
        const std::uint64_t first = (*offsets)[v], size = (*offsets)[v + 1] - first;
        if (size == 0) continue;
        // The group layout lists its rows explicitly and keeps the caller's strides, so every
        // group indexes the same shared arrays.
        const BatchLayout group{std::span<const std::uint32_t>(*rows).subspan(first, size), size, layout.arg_stride,
                                layout.state_stride};
        run(static_cast<std::uint32_t>(v), group);
    }
}

void VariantSet::prolog_batch(std::span<const double> pure_args, std::span<double> states,
                              const BatchLayout& layout) const {
    const std::uint64_t count = layout.instances();
    if (count == 0) return;
    Pooled<std::vector<std::uint32_t>> indices;
    indices->clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t m = layout.row(i);
        // Each instance's pure arguments are its row of pure_args, arg_stride values long.
        indices->push_back(variant_index(row_of(pure_args, m, layout.arg_stride, layout.arg_stride)));
    }
    auto run = [&](std::uint32_t index, const BatchLayout& group) {
        const FunctionBody& v = variant_body(index);
        v.prolog_batch(pure_args, states, group);
        const std::uint64_t sv = v.state_len();
        for (std::uint64_t i = 0; i < group.instances(); ++i) {
            // State rows are state_len() long, the base's length plus the index slot; store_index
            // zeroes each row past the variant's state and writes the index.
            store_index(row_of(states, group.row(i), layout.state_stride, state_len()), sv, index);
        }
    };
    if (all_equal(*indices)) {
        run((*indices)[0], layout);
    } else {
        for_each_group(*indices, layout, run);
    }
}

void VariantSet::main_batch(std::span<const double> args, std::span<const double> states, std::span<double> out,
                            const BatchLayout& layout) const {
    const std::uint64_t count = layout.instances();
    if (count == 0) return;
    Pooled<std::vector<std::uint32_t>> indices;
    indices->clear();
    const std::uint64_t base = table_->base_state_len;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t index = variant_of_state(at(states, layout.row(i) * layout.state_stride + base));
        // Clamping keeps a huge slot value from wrapping, in the uint32 cast, to a small index
        // that names a real variant.
        indices->push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(index, kMaxIndex)));
    }
    // One index for all: variant_body refuses one the policy does not allow.
    // Mixed: the grouping's index check stops the batch before any group runs.
    auto run = [&](std::uint32_t index, const BatchLayout& group) {
        variant_body(index).main_batch(args, states, out, group);
    };
    if (all_equal(*indices)) {
        run((*indices)[0], layout);
    } else {
        for_each_group(*indices, layout, run);
    }
}

std::shared_ptr<const FunctionBody> VariantSet::native_form(const NativeCompiler& compiler) const {
    // The new set shares the table, and so every built variant and pattern. It takes the
    // compiler's variant policy when one is given, else this set's, and its constructor compiles
    // the native forms of the variants built so far.
    return std::make_shared<const VariantSet>(table_, compiler, compiler.variant_policy.value_or(policy_));
}

}  // namespace kelto
