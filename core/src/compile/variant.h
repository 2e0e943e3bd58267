// Variant sets: a function body specialised per call instance for the
// outcomes of its select conditions.
//
// A VariantSet's prolog evaluates the body's condition program on the
// instance's pure arguments, picks (or builds) the variant for the resulting
// select pattern, runs that variant's prolog and stores the variant's index as
// the last state value; its main part reads the index back and runs the same
// variant. Variant 0 is the unspecialised body, always a correct answer; it is
// the answer too while anything a variant needs is still being built.
//
// The variants, the pattern map and the condition program live in a
// VariantTable that a set shares with its native forms (sets over the same
// table that carry the native backend's compiler). A set without a compiler
// does all its work on the calling thread; one with a spawner hands condition
// building, variant building and native compiles to it as one-shot jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "compile/specialize.h"
#include "tape/body.h"
#include "tape/compiled_body.h"

namespace kelto {

// The base body's condition program, when some select has a pure condition,
// and the percent of live nodes that the better of the all-true and the
// all-false pattern removes.
struct ConditionInfo {
    std::optional<ConditionProgram> program;
    std::uint64_t gain_percent = 0;
};

ConditionInfo build_condition_info(const CompiledBody& base);

// What a set shares with its native forms. Lock order: `patterns` before
// `variants`; a failure under either lock poisons it for every set.
class VariantTable {
public:
    explicit VariantTable(std::shared_ptr<const CompiledBody> base);

    // Variant i; fatal past the list.
    std::shared_ptr<const CompiledBody> variant(std::uint64_t i) const;
    std::size_t n_variants() const;
    // The variant of `pattern`, appended when its tape is smaller than the
    // base's: its index, or 0 when it is not smaller or `max` variants exist
    // (the first time, with a notice to the phase observer).
    std::uint32_t add_variant(const ConditionInfo& condition, std::span<const std::uint8_t> pattern,
                              std::uint64_t max);

    // Null until built.
    const ConditionInfo* condition() const { return condition_.get(); }
    // Builds the condition on this thread unless it is there; concurrent
    // callers wait for the first.
    const ConditionInfo& ensure_condition();
    // Stores a condition built elsewhere unless one is there.
    void set_condition(ConditionInfo info);

    const std::uint64_t base_ops;
    const std::uint64_t base_state_len;

    struct PatternEntry {
        bool pending = false;  // a job is adding the pattern's variant
        std::uint32_t index = 0;
    };
    struct PatternHash {
        std::size_t operator()(const SelectPattern& p) const;
    };
    using PatternMap = std::unordered_map<SelectPattern, PatternEntry, PatternHash>;
    mutable PoisonMutex patterns_mutex;
    PatternMap patterns;  // guarded by patterns_mutex

    std::atomic<std::uint64_t> finished_jobs{0};
    std::atomic<bool> condition_job_requested{false};
    std::atomic<bool> limit_reported{false};

private:
    SetOnce<ConditionInfo> condition_;
    PoisonMutex condition_build_;
    mutable PoisonSharedMutex variants_mutex_;
    std::vector<std::shared_ptr<const CompiledBody>> variants_;  // guarded by variants_mutex_
};

// Variant i's native form, once compiled; shared with the jobs that fill it.
struct NativeCells {
    explicit NativeCells(std::size_t n) : cells(std::make_unique<SetOnce<FunctionBody>[]>(n)), size(n) {}
    std::unique_ptr<SetOnce<FunctionBody>[]> cells;
    std::size_t size;
};

class VariantSet final : public FunctionBody {
public:
    // A set over a fresh table of `base`, without a compiler, default policy.
    explicit VariantSet(std::shared_ptr<const CompiledBody> base);
    // A set over an existing table; compiles the native forms of the variants
    // built so far (and of the condition) now when it has a compiler.
    VariantSet(std::shared_ptr<VariantTable> table, std::optional<NativeCompiler> compiler, VariantPolicy policy);

    // The variant an instance with these pure arguments runs.
    std::uint32_t variant_index(std::span<const double> pure_args) const;
    // The body that runs variant i: its native form when there is one, else
    // its compiled body. Fatal for an index the policy does not allow.
    const FunctionBody& variant_body(std::uint64_t i) const;
    void request_native(std::uint64_t i, bool synchronous) const;

    const std::shared_ptr<VariantTable>& table() const { return table_; }
    const VariantPolicy& policy() const { return policy_; }

    // ---- FunctionBody ----
    std::uint64_t n_outputs() const override { return base_->n_outputs(); }
    std::uint64_t work_len() const override { return base_->work_len(); }
    void eval_with_work(std::span<const double> args, std::span<double> work, std::span<double> out) const override {
        base_->eval_with_work(args, work, out);
    }
    // One more than the base's: the last value holds the variant index.
    std::uint64_t state_len() const override { return table_->base_state_len + 1; }
    std::span<const std::uint8_t> pure_flags() const override { return base_->pure_flags(); }
    void prolog(std::span<const double> pure_args, std::span<double> work, std::span<double> state) const override;
    void main(std::span<const double> args, std::span<const double> state, std::span<double> work,
              std::span<double> out) const override;
    void prolog_batch(std::span<const double> pure_args, std::span<double> states,
                      const BatchLayout& layout) const override;
    void main_batch(std::span<const double> args, std::span<const double> states, std::span<double> out,
                    const BatchLayout& layout) const override;
    std::optional<std::vector<std::uint32_t>> main_inputs() const override { return main_inputs_; }
    std::shared_ptr<const Tape> tape() const override { return base_->tape(); }
    ExternCache* extern_cache() const override { return &extern_cache_; }
    // A sibling set over the same table carrying `compiler`.
    std::shared_ptr<const FunctionBody> native_form(const NativeCompiler& compiler) const override;
    std::uint64_t jobs_finished() const override { return table_->finished_jobs.load(); }
    std::uint64_t cost(CallMode mode) const override { return base_->cost(mode); }

private:
    // Runs `run(v, rows)` for each variant v with the instances of `layout`
    // whose index is v, in ascending v, rows in instance order.
    template <class Run>
    void for_each_group(std::span<const std::uint32_t> indices, const BatchLayout& layout, Run&& run) const;
    void store_index(std::span<double> state, std::uint64_t sv, std::uint32_t index) const;

    std::optional<NativeCompiler> compiler_;
    mutable ExternCache extern_cache_;
    std::size_t n_;  // max(policy.max_variants, 1): the indices a state may name
    std::unique_ptr<SetOnce<CompiledBody>[]> variant_cells_;
    std::shared_ptr<NativeCells> native_cells_;
    std::unique_ptr<std::atomic<bool>[]> native_requested_;
    std::vector<std::uint32_t> main_inputs_;
    std::shared_ptr<VariantTable> table_;
    std::shared_ptr<const CompiledBody> base_;
    std::shared_ptr<SetOnce<FunctionBody>> native_condition_;
    VariantPolicy policy_;
    mutable std::atomic<bool> condition_native_requested_{false};
};

// The variant index a state value names: NaN and negative values give 0,
// values of 2^64 and more the largest u64, others are truncated.
std::uint64_t variant_of_state(double value);

}  // namespace kelto
