/*
 * Runs a function body by interpreting its tape inside one work buffer that the caller supplies.
 * split cuts that buffer into the tape's work array, an output area and an argument area for the
 * prolog. Whole evaluation runs the tape straight through. The split path first calls prolog,
 * which saves the first state_len work slots. A later main call restores those slots and runs the
 * rest of the tape. Costs per call mode are computed once, in the constructor.
 */
#include "tape/compiled_body.h"

#include <algorithm>
#include <bit>

#include "base/fatal.h"
#include "base/saturating.h"
#include "semantics/semantics.h"
#include "tape/cost.h"
#include "tape/eval.h"

namespace kelto {

CompiledBody::CompiledBody(std::shared_ptr<const Tape> tape, std::vector<std::uint8_t> pure_flags,
                           std::uint64_t n_outputs)
    : tape_(std::move(tape)), pure_flags_(std::move(pure_flags)), n_outputs_(n_outputs) {
    // A null tape leaves every cost at zero, and the other members dereference tape_.
    if (!tape_) return;
    // A whole run is the prolog and the main part: two walks of the tape.
    const std::uint64_t prolog = mode_cost(*tape_, CallMode::Prolog), main = mode_cost(*tape_, CallMode::Main);
    costs_[static_cast<std::size_t>(CallMode::Prolog)] = prolog;
    costs_[static_cast<std::size_t>(CallMode::Main)] = main;
    // Eval is stored as the sum of the two walks, saturating instead of wrapping: prolog 40 and
    // main 100 give 140.
    costs_[static_cast<std::size_t>(CallMode::Eval)] = saturating_sum(prolog, main);
}

std::uint64_t CompiledBody::work_len() const {
    return tape_->work_len() + tape_->outputs.size() + pure_flags_.size();
}

CompiledBody::Areas CompiledBody::split(std::span<double> work) const {
    const std::size_t t = tape_->work_len(), o = tape_->outputs.size(), a = pure_flags_.size();
    if (work.size() < t || work.size() < t + o) fatal_mid_gt_len();
    check_range(t + o, t + o + a, work.size());
    // With T 10, O 2 and A 3, the work array is [0,10), outputs are [10,12) and args are [12,15),
    // so work needs at least 15 values.
    return Areas{work.first(t), work.subspan(t, o), work.subspan(t + o, a)};
}

void CompiledBody::copy_out(std::span<const double> outputs, std::span<double> out) const {
    if (out.size() != n_outputs_) fatal_assert_eq(out.size(), n_outputs_, "one value per body output");
    check_range(0, n_outputs_, outputs.size());
    std::copy_n(outputs.begin(), n_outputs_, out.begin());
}

void CompiledBody::eval_with_work(std::span<const double> args, std::span<double> work, std::span<double> out) const {
    Areas areas = split(work);
    tape_->eval(args, areas.tape_work, areas.outputs);
    copy_out(areas.outputs, out);
}

void CompiledBody::prolog(std::span<const double> pure_args, std::span<double> work, std::span<double> state) const {
    Areas areas = split(work);
    std::size_t next = 0;
    for (std::size_t i = 0; i < pure_flags_.size(); ++i) {
        // Pure inputs take pure_args in order and other inputs read the quiet NaN: flags {1,0,1}
        // with {a,b} give {a, NaN, b}.
        if (pure_flags_[i] == 0) {
            areas.args[i] = kQuietNan;
            continue;
        }
        if (next >= pure_args.size()) fatal("one value per pure argument");
        areas.args[i] = pure_args[next++];
    }
    tape_->interpret(areas.args, areas.tape_work, 0, tape_->prolog_len);
    const std::size_t s = tape_->state_len;
    check_range(0, s, state.size());
    check_range(0, s, areas.tape_work.size());
    std::copy_n(areas.tape_work.begin(), s, state.begin());
}

void CompiledBody::main(std::span<const double> args, std::span<const double> state, std::span<double> work,
                        std::span<double> out) const {
    Areas areas = split(work);
    const std::size_t s = tape_->state_len;
    check_range(0, s, areas.tape_work.size());
    check_range(0, s, state.size());
    // The state is the leading slots of the tape's work array, so restoring it lets eval_main
    // start after the prolog ops without rerunning them.
    std::copy_n(state.begin(), s, areas.tape_work.begin());
    eval_main(*tape_, args, areas.tape_work, areas.outputs);
    copy_out(areas.outputs, out);
}

}  // namespace kelto
