// The interface through which Call and CallProlog ops reach a callee, and the
// cache of a body's native forms.
//
// A body is immutable once built (apart from the caches inside it) and shared
// by atomic reference count: a tape's `bodies`, a function's body cache and
// native programs hold it, and any number of threads evaluate it at once,
// each on its own work buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "tape/tape.h"

namespace kelto {

class ExternCache;
struct NativeCompiler;

// How the instances of a batch are laid out for prolog_batch and main_batch:
// instance i uses argument row and state row `row(i)`.
struct BatchLayout {
    std::optional<std::span<const std::uint32_t>> remap;  // instance rows, when present
    std::uint64_t count = 0;                             // instances when there is no remap
    std::uint64_t arg_stride = 0;
    std::uint64_t state_stride = 0;

    std::uint64_t instances() const { return remap ? remap->size() : count; }
    // Fatal for an index past the remap.
    std::uint64_t row(std::uint64_t i) const;
};

// A callee as call ops see it. Argument rows hold the parameters, then the
// globals. `eval`, `eval_batch`, `prolog_batch` and `main_batch` have default
// forms over the single-instance operations; each takes its work buffer from
// the thread's scratch pool at `work_len` values.
class FunctionBody {
public:
    virtual ~FunctionBody() = default;

    // Values one eval, eval_with_work or main writes to `out`.
    virtual std::uint64_t n_outputs() const = 0;
    // One whole evaluation on a buffer of the body's own choosing.
    virtual void eval(std::span<const double> args, std::span<double> out) const;
    // Work buffer length that eval_with_work, prolog and main need.
    virtual std::uint64_t work_len() const = 0;
    // One whole evaluation in the caller's buffer of at least work_len values;
    // `out` holds exactly n_outputs values.
    virtual void eval_with_work(std::span<const double> args, std::span<double> work,
                                std::span<double> out) const = 0;
    // State values one prolog writes and one main reads; 0 without a prolog.
    virtual std::uint64_t state_len() const = 0;
    // One byte per argument, 1 = pure; empty when no argument is pure.
    virtual std::span<const std::uint8_t> pure_flags() const = 0;
    // The part that depends on pure arguments only (`pure_args` holds one value
    // per pure argument, in argument order); writes state[0, state_len).
    virtual void prolog(std::span<const double> pure_args, std::span<double> work, std::span<double> state) const = 0;
    // Finishes one evaluation from a state written by prolog and all arguments.
    virtual void main(std::span<const double> args, std::span<const double> state, std::span<double> work,
                      std::span<double> out) const = 0;
    virtual void prolog_batch(std::span<const double> pure_args, std::span<double> states,
                              const BatchLayout& layout) const;
    virtual void main_batch(std::span<const double> args, std::span<const double> states, std::span<double> out,
                            const BatchLayout& layout) const;
    // eval for `rows` argument rows laid back to back at `arg_stride`.
    virtual void eval_batch(std::span<const double> args, std::uint64_t rows, std::uint64_t arg_stride,
                            std::span<double> out) const;
    // The argument positions the main part reads, ascending; none when unknown.
    virtual std::optional<std::vector<std::uint32_t>> main_inputs() const = 0;
    // The tape the body interprets; none for a natively compiled body.
    virtual std::shared_ptr<const Tape> tape() const = 0;
    // The cache of the body's native forms; none for a native body.
    virtual ExternCache* extern_cache() const = 0;
    // A native replacement the body builds itself; none when the native
    // backend is to compile the body's tape.
    virtual std::shared_ptr<const FunctionBody> native_form(const NativeCompiler& compiler) const;
    // Background jobs of the body that have finished.
    virtual std::uint64_t jobs_finished() const;
    // Estimated cost of one instance in `mode`, in the units of tape/cost.h:
    // what the ops of its tape that the mode runs cost (the prolog's, the main
    // part's or all), 1000 for a body without a tape. The default walks the
    // tape at every call.
    virtual std::uint64_t cost(CallMode mode) const;

protected:
    // The default batch forms from instance `first` on: one prolog or main per
    // instance, each row checked against its array.
    void prolog_instances(std::span<const double> pure_args, std::span<double> states, const BatchLayout& layout,
                          std::uint64_t first) const;
    void main_instances(std::span<const double> args, std::span<const double> states, std::span<double> out,
                        const BatchLayout& layout, std::uint64_t first) const;
};

// ---------------------------------------------------------------------------
// Native forms. The native backend fills these in; the core only carries them.

// Settings of one native compile; `key` identifies native forms in every
// ExternCache.
struct CompileConfig {
    std::optional<std::uint64_t> batch_threshold;
    std::uint64_t chunk_ops = 1024;
    std::uint8_t background_compile = 1;
    std::uint8_t lane_mode = 0;

    // The settings Program.compile_native uses.
    static CompileConfig for_programs() { return CompileConfig{65536, 1024, 1, 0}; }
    std::uint64_t key() const;
};

// A failed native compile.
struct NativeError {
    enum class Kind : std::uint8_t { Codegen, Unsupported };
    Kind kind = Kind::Unsupported;
    std::string message;  // Codegen only

    static NativeError codegen(std::string message) { return {Kind::Codegen, std::move(message)}; }
    static NativeError unsupported() { return {Kind::Unsupported, {}}; }

    // `Unsupported`, or Codegen("message") with quotes and backslashes escaped.
    std::string debug_text() const;
};

// The limits of a body's select-pattern variants.
struct VariantPolicy {
    std::uint64_t max_variants = 64;      // entries of a variant list, the unspecialised body included
    std::uint64_t min_gain_percent = 10;  // least estimated share of live nodes that variants remove
    bool enabled = true;                  // false: every instance runs the unspecialised body
    bool interpreted = true;              // false: a set without a native compiler uses no variants
};

// The handle the native backend gives callee bodies so that they can produce
// their native form.
struct NativeCompiler {
    // (tape, pure flags, output count) -> a native body, or null.
    std::function<std::shared_ptr<const FunctionBody>(const Tape&, std::span<const std::uint8_t>, std::uint64_t)>
        compile;
    // Hands a job to the background compile queue; empty without one.
    std::function<void(std::function<void()>)> spawn;
    std::uint64_t key = 0;
    // Replaces a variant set's own policy in its native form when present.
    std::optional<VariantPolicy> variant_policy;
};

// A native body, or the reason there is none.
struct NativeBuild {
    std::shared_ptr<const FunctionBody> body;
    std::optional<NativeError> error;
};

// Compiles one body's tape natively. The native backend installs it.
using NativeBodyCompiler = NativeBuild (*)(const std::shared_ptr<const Tape>& tape,
                                           std::span<const std::uint8_t> pure_flags, std::uint64_t n_outputs,
                                           const CompileConfig& config);
void install_native_body_compiler(NativeBodyCompiler compiler);
// The body the installed compiler builds; without a backend every native
// compile fails as Unsupported.
NativeBuild build_native_body(const std::shared_ptr<const Tape>& tape, std::span<const std::uint8_t> pure_flags,
                              std::uint64_t n_outputs, const CompileConfig& config);

// Per body: one native form per compile configuration key, built once and
// shared by every caller. Building never runs under the lock.
class ExternCache {
public:
    // The form for `key`: a cached one, else the body's own native form, else
    // its tape compiled natively, else the body itself. A failed compile is
    // returned and leaves the cache unchanged.
    NativeBuild get_or_compile(std::uint64_t key, const std::shared_ptr<const FunctionBody>& body,
                               const NativeCompiler& compiler, const CompileConfig& config);
    // The form for `key`, else what `build` gives (cached when not null).
    std::shared_ptr<const FunctionBody> get_or_insert_with(
        std::uint64_t key, const std::function<std::shared_ptr<const FunctionBody>()>& build);
    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t key;
        std::shared_ptr<const FunctionBody> form;
    };
    std::shared_ptr<const FunctionBody> find(std::uint64_t key) const;
    std::shared_ptr<const FunctionBody> insert(std::uint64_t key, std::shared_ptr<const FunctionBody> form);

    mutable PoisonMutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_
};

}  // namespace kelto
