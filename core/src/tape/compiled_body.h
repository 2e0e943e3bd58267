// A function body interpreted from its own tape: evaluated whole, or split
// into a prolog over the pure arguments and a main part that starts from the
// prolog's state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tape/body.h"
#include "tape/tape.h"

namespace kelto {

// Work buffer, with T = the tape's work_len, O its output count and A the
// number of pure flags: [0, T) the tape's own work array, [T, T + O) the
// output area, [T + O, T + O + A) the prolog's arguments.
class CompiledBody final : public FunctionBody {
public:
    // `pure_flags` has one byte per tape input, or is empty when none is pure.
    CompiledBody(std::shared_ptr<const Tape> tape, std::vector<std::uint8_t> pure_flags, std::uint64_t n_outputs);

    std::uint64_t n_outputs() const override { return n_outputs_; }
    std::uint64_t work_len() const override;
    void eval_with_work(std::span<const double> args, std::span<double> work, std::span<double> out) const override;
    std::uint64_t state_len() const override { return tape_->state_len; }
    std::span<const std::uint8_t> pure_flags() const override { return pure_flags_; }
    void prolog(std::span<const double> pure_args, std::span<double> work, std::span<double> state) const override;
    void main(std::span<const double> args, std::span<const double> state, std::span<double> work,
              std::span<double> out) const override;
    std::optional<std::vector<std::uint32_t>> main_inputs() const override { return tape_->main_inputs(); }
    std::shared_ptr<const Tape> tape() const override { return tape_; }
    ExternCache* extern_cache() const override { return &extern_cache_; }
    // Worked out once, when the body is made: the tape and its callees do not change.
    std::uint64_t cost(CallMode mode) const override { return costs_[static_cast<std::size_t>(mode)]; }

private:
    struct Areas {
        std::span<double> tape_work, outputs, args;
    };
    Areas split(std::span<double> work) const;
    void copy_out(std::span<const double> outputs, std::span<double> out) const;

    std::shared_ptr<const Tape> tape_;
    std::vector<std::uint8_t> pure_flags_;
    std::uint64_t n_outputs_;
    std::array<std::uint64_t, 3> costs_{};  // by CallMode
    mutable ExternCache extern_cache_;
};

}  // namespace kelto
