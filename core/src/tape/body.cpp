/*
 * Supplies the default behaviour of FunctionBody, the process-wide hook to the native body
 * compiler, and ExternCache. The default batch forms walk instances one by one and slice each
 * argument, state and output row out of its batch array with row_of, which stops the process when
 * a row runs past its array. Work buffers come from the thread's scratch pool under
 * kCalleeWorkArray. ExternCache looks up and inserts under its mutex but builds outside it, so two
 * threads can both build a form for one key; the first insert wins and both get that form.
 */
#include "tape/body.h"

#include <atomic>
#include <utility>

#include "base/fatal.h"
#include "tape/cost.h"
#include "tape/scratch.h"

namespace kelto {
namespace {

// Row `m` of a batch array of rows `stride` apart, `len` values long; fatal
// when it does not fit.
template <class T>
std::span<T> row_of(std::span<T> all, std::uint64_t m, std::uint64_t stride, std::uint64_t len) {
    // Row m starts m * stride values in, e.g. m = 2, stride = 5, len = 3 gives [10, 13); a len
    // below stride leaves the rest of each row unread.
    std::uint64_t start = m * stride;
    check_range(start, start + len, all.size());
    return all.subspan(start, len);
}

// Null until a native backend installs its compiler; the atomic lets installs and loads on
// different threads go without a lock.
std::atomic<NativeBodyCompiler> g_native_body_compiler{nullptr};

}  // namespace

// Without a remap instance i uses row i; with one it uses remap[i], checked by at.
std::uint64_t BatchLayout::row(std::uint64_t i) const { return remap ? at(*remap, i) : i; }

void FunctionBody::eval(std::span<const double> args, std::span<double> out) const {
    with_scratch(kCalleeWorkArray, work_len(), 0.0,
                 [&](std::span<double> work) { eval_with_work(args, work, out); });
}

void FunctionBody::eval_batch(std::span<const double> args, std::uint64_t rows, std::uint64_t arg_stride,
                              std::span<double> out) const {
    // Output rows are packed n_outputs apart while argument rows take the whole arg_stride, and
    // each row draws its own scratch buffer.
    const std::uint64_t n_out = n_outputs();
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::span<const double> arg_row = row_of(args, r, arg_stride, arg_stride);
        std::span<double> out_row = row_of(out, r, n_out, n_out);
        with_scratch(kCalleeWorkArray, work_len(), 0.0,
                     [&](std::span<double> work) { eval_with_work(arg_row, work, out_row); });
    }
}

void FunctionBody::prolog_batch(std::span<const double> pure_args, std::span<double> states,
                                const BatchLayout& layout) const {
    // The whole batch, from instance 0.
    prolog_instances(pure_args, states, layout, 0);
}

void FunctionBody::main_batch(std::span<const double> args, std::span<const double> states, std::span<double> out,
                              const BatchLayout& layout) const {
    main_instances(args, states, out, layout, 0);
}

void FunctionBody::prolog_instances(std::span<const double> pure_args, std::span<double> states,
                                    const BatchLayout& layout, std::uint64_t first) const {
    const std::uint64_t n = layout.instances();
    // An empty or finished range returns before any scratch buffer is drawn.
    if (first >= n) return;
    const std::uint64_t s = state_len();
    // One buffer serves every instance of the range in turn.
    with_scratch(kCalleeWorkArray, work_len(), 0.0, [&](std::span<double> work) {
        for (std::uint64_t i = first; i < n; ++i) {
            const std::uint64_t m = layout.row(i);
            std::span<const double> arg_row = row_of(pure_args, m, layout.arg_stride, layout.arg_stride);
            // Only state_len values are taken per row, so state_stride may exceed them.
            std::span<double> state_row = row_of(states, m, layout.state_stride, s);
            prolog(arg_row, work, state_row);
        }
    });
}

void FunctionBody::main_instances(std::span<const double> args, std::span<const double> states,
                                  std::span<double> out, const BatchLayout& layout, std::uint64_t first) const {
    const std::uint64_t n = layout.instances();
    if (first >= n) return;
    const std::uint64_t s = state_len(), n_out = n_outputs();
    with_scratch(kCalleeWorkArray, work_len(), 0.0, [&](std::span<double> work) {
        for (std::uint64_t i = first; i < n; ++i) {
            const std::uint64_t m = layout.row(i);
            std::span<const double> arg_row = row_of(args, m, layout.arg_stride, layout.arg_stride);
            std::span<const double> state_row = row_of(states, m, layout.state_stride, s);
            // Outputs follow the layout's row as well, so a remap scatters them to the remapped
            // rows.
            std::span<double> out_row = row_of(out, m, n_out, n_out);
            main(arg_row, state_row, work, out_row);
        }
    });
}

// No native form of its own, so get_or_compile goes on to compile the tape.
std::shared_ptr<const FunctionBody> FunctionBody::native_form(const NativeCompiler&) const { return nullptr; }

std::uint64_t FunctionBody::jobs_finished() const { return 0; }

std::uint64_t FunctionBody::cost(CallMode mode) const {
    const std::shared_ptr<const Tape> t = tape();
    // A body without a tape is priced at a fixed 1000.
    if (!t) return 1000;
    return mode_cost(*t, mode);
}

std::uint64_t CompileConfig::key() const {
    // Stored plus one so that a threshold of 0 (giving 1) differs from none (giving 0).
    std::uint64_t threshold = batch_threshold ? *batch_threshold + 1 : 0;
    // chunk_ops sits from bit 32, background_compile at bit 61 and lane_mode at bit 62, combined
    // by XOR.
    return (chunk_ops << 32) ^ (std::uint64_t{lane_mode} << 62) ^ (std::uint64_t{background_compile} << 61) ^
           threshold;
}

std::string NativeError::debug_text() const {
    if (kind == Kind::Unsupported) return "Unsupported";
    // E.g. message a"b gives Codegen("a\"b").
    std::string text = "Codegen(\"";
    for (char c : message) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\")";
}

void install_native_body_compiler(NativeBodyCompiler compiler) { g_native_body_compiler.store(compiler); }

NativeBuild build_native_body(const std::shared_ptr<const Tape>& tape, std::span<const std::uint8_t> pure_flags,
                              std::uint64_t n_outputs, const CompileConfig& config) {
    NativeBodyCompiler compiler = g_native_body_compiler.load();
    // With no backend installed the build fails as Unsupported with no body.
    if (compiler == nullptr) return NativeBuild{nullptr, NativeError{NativeError::Kind::Unsupported, {}}};
    return compiler(tape, pure_flags, n_outputs, config);
}

std::shared_ptr<const FunctionBody> ExternCache::find(std::uint64_t key) const {
    // A linear scan over entries_ under the lock.
    auto guard = mutex_.lock();
    for (const Entry& e : entries_) {
        if (e.key == key) return e.form;
    }
    return nullptr;
}

// Keeps the form another thread inserted meanwhile; the one passed in is then
// dropped after the lock is released.
std::shared_ptr<const FunctionBody> ExternCache::insert(std::uint64_t key, std::shared_ptr<const FunctionBody> form) {
    auto guard = mutex_.lock();
    // Another thread may have inserted this key since the caller's find; its form is kept and
    // returned.
    for (const Entry& e : entries_) {
        if (e.key == key) return e.form;
    }
    entries_.push_back(Entry{key, form});
    return form;
}

NativeBuild ExternCache::get_or_compile(std::uint64_t key, const std::shared_ptr<const FunctionBody>& body,
                                        const NativeCompiler& compiler, const CompileConfig& config) {
    // A cached form returns at once, without building.
    if (std::shared_ptr<const FunctionBody> found = find(key)) return NativeBuild{std::move(found), std::nullopt};
    std::shared_ptr<const FunctionBody> built = body->native_form(compiler);
    if (!built) {
        if (std::shared_ptr<const Tape> tape = body->tape()) {
            NativeBuild native = build_native_body(tape, body->pure_flags(), body->n_outputs(), config);
            // A failed compile is returned before insert, so the cache stays unchanged and a later
            // call tries again.
            if (native.error) return native;
            // A build with neither body nor error caches the body itself under the key.
            built = native.body ? std::move(native.body) : body;
        } else {
            built = body;
        }
    }
    return NativeBuild{insert(key, std::move(built)), std::nullopt};
}

std::shared_ptr<const FunctionBody> ExternCache::get_or_insert_with(
    std::uint64_t key, const std::function<std::shared_ptr<const FunctionBody>()>& build) {
    if (std::shared_ptr<const FunctionBody> found = find(key)) return found;
    // build runs outside the lock, so it may take long without blocking other lookups.
    std::shared_ptr<const FunctionBody> built = build();
    // A null result is not cached, so the next call builds again.
    if (!built) return nullptr;
    return insert(key, std::move(built));
}

std::size_t ExternCache::size() const {
    auto guard = mutex_.lock();
    return entries_.size();
}

}  // namespace kelto
