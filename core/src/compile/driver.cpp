// compile_tape: the six phases in their fixed order, each optionally timed for
// the process-wide PhaseObserver.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "compile/phases.h"
#include "graph/graph.h"

namespace kelto {
namespace {

class SilentObserver final : public PhaseObserver {
public:
    void record(std::uint32_t, std::string_view) override {}
    bool enabled(std::uint32_t) const override { return false; }
};

// Every compile reads these, also one running without the GIL on a daemon
// thread while the process exits: leaked on purpose, so that exit() has no
// destructor to run under it.
std::atomic<std::shared_ptr<PhaseObserver>>& installed_observer() {
    static auto* observer = std::make_unique<std::atomic<std::shared_ptr<PhaseObserver>>>().release();
    return *observer;
}
std::atomic<std::shared_ptr<PhaseClock>>& installed_clock() {
    static auto* clock = std::make_unique<std::atomic<std::shared_ptr<PhaseClock>>>().release();
    return *clock;
}

// Nanoseconds since the default clock was first read.
std::uint64_t default_clock_now() {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point start = Clock::now();
    Clock::time_point now = Clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
}

// Runs one phase; when the observer is enabled for level 0, reports its time
// as "<label>: <ns> ns". With the default observer this costs one call.
template <class Phase>
auto timed(std::string_view label, Phase&& phase) -> decltype(phase()) {
    std::shared_ptr<PhaseObserver> observer = phase_observer();
    if (!observer->enabled(0)) return phase();
    std::uint64_t t0 = phase_clock_now();
    auto report = [&] {
        std::uint64_t t1 = phase_clock_now();
        std::string message(label);
        message += ": ";
        message += std::to_string(t1 >= t0 ? t1 - t0 : 0);
        message += " ns";
        observer->record(0, message);
    };
    if constexpr (std::is_void_v<decltype(phase())>) {
        phase();
        report();
    } else {
        auto result = phase();
        report();
        return result;
    }
}

}  // namespace

void install_phase_observer(std::shared_ptr<PhaseObserver> observer) {
    installed_observer().store(std::move(observer));
}

void install_phase_clock(std::shared_ptr<PhaseClock> clock) { installed_clock().store(std::move(clock)); }

std::shared_ptr<PhaseObserver> phase_observer() {
    // Leaked on purpose, as the installed ones are.
    static const auto* silent =
        std::make_unique<const std::shared_ptr<PhaseObserver>>(std::make_shared<SilentObserver>()).release();
    std::shared_ptr<PhaseObserver> installed = installed_observer().load();
    return installed ? installed : *silent;
}

std::uint64_t phase_clock_now() {
    std::shared_ptr<PhaseClock> clock = installed_clock().load();
    return clock ? clock->now() : default_clock_now();
}

Tape compile_tape(const Graph& graph, std::span<const NodeId> outputs, std::span<const SymbolId> inputs,
                  std::optional<std::span<const std::uint8_t>> pure) {
    CompileAnalysis analysis = timed("tape analyze", [&] { return analyze_graph(graph, outputs, inputs, pure); });
    std::uint8_t calls_lowered = 0;
    IrProgram program = timed("tape lower", [&] { return lower_graph(analysis, graph, outputs, calls_lowered); });
    if (calls_lowered) timed("tape merge", [&] { merge_calls(program); });
    timed("tape fuse", [&] { fuse_epilogues(program, pure); });
    std::vector<std::uint32_t> order = timed("tape schedule", [&] { return schedule_order(program); });
    Tape tape = timed("tape emit", [&] { return emit_tape(program, order, pure.has_value()); });
    recycle_ir_program(program);
    tape.n_inputs = inputs.size();
    return tape;
}

}  // namespace kelto
