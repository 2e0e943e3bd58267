// Turning Python arguments into one flat vector of input values with its shape
// key, and handing outputs back as a list or through a caller's buffer.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tape/strided.h"

namespace kelto::py {

// The buffers of one evaluation. Gathering empties `values` and `shape_key`
// and keeps their capacity; `work` is only ever grown and `outputs` resized,
// so a reused workspace stops allocating once it has reached its sizes.
struct EvalWorkspace {
    std::vector<double> values;
    // Per argument its dimension count, then that many dimensions: 0 for a
    // number, 1 n for a sequence of n numbers, d and the shape for a buffer.
    std::vector<std::uint64_t> shape_key;
    std::vector<double> work;
    std::vector<double> outputs;
};

// The calling thread's pooled workspace for the lifetime of the lease; it goes
// back to the thread's scratch pool however the evaluation ends.
class PooledWorkspace {
public:
    PooledWorkspace();
    PooledWorkspace(const PooledWorkspace&) = delete;
    PooledWorkspace& operator=(const PooledWorkspace&) = delete;
    ~PooledWorkspace();
    EvalWorkspace& operator*() const { return *ws_; }
    EvalWorkspace* operator->() const { return ws_.get(); }

private:
    std::unique_ptr<EvalWorkspace> ws_;
};

// After a failed conversion of an argument or of an element to a number: true,
// with the exception cleared, when the conversion refused the object (a
// TypeError or a ValueError, subclasses included), so that gathering goes on
// to its next reading of the argument; false, with the exception still set,
// for any other (a KeyboardInterrupt, a MemoryError, an OverflowError, ...),
// which belongs to the caller unchanged.
bool conversion_refused();

// Whether the exception being raised is such a refusal; it stays set.
bool refusal_pending();

// Empties values and shape key, then gathers each argument in order; the first
// failure ends the gathering (what came before it stays in the workspace).
bool gather_inputs(std::span<PyObject* const> args, EvalWorkspace& ws);

// Appends the values and shape-key words of one argument: a float, a list or
// tuple of numbers, a float64 buffer, anything float() accepts, else what
// numpy.asarray(x, "float64") makes of it. Only a refusal (see
// conversion_refused) moves on to the next reading; any other exception of a
// conversion or a buffer request ends the gathering as it was raised, so no
// conversion runs twice for it. Values that cannot be held throw OutOfMemory,
// which the module's entry points raise as MemoryError.
bool gather_input(PyObject* x, EvalWorkspace& ws);

// A buffer view held for the object's lifetime.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }
    // Requests a view of `x` with `flags`; false, with no exception set, when
    // `x` refuses it (TypeError, ValueError or BufferError), and false with
    // the exception set when the request raised anything else. Any view held
    // before is released first.
    bool acquire(PyObject* x, int flags);
    void release();
    const Py_buffer& view() const { return view_; }
    std::size_t elements() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

enum class Float64Buffer : std::uint8_t {
    Refused,     // no buffer, or not float64 with shape and strides
    Misaligned,  // float64 in every respect but a data address off the 8-byte grid
    Accepted,
    Raised,      // the request raised other than a refusal; the exception is set
};

// Requests a view of `x` with `flags` (PyBUF_RECORDS_RO or PyBUF_RECORDS) and
// tests it: item size 8, format "d", "<d", "=d" or "@d", shape and strides
// present (unless the view has no dimensions), data 8-byte aligned. Raises
// only what the request raised beyond a refusal (a class may export its
// buffer in Python); `view` holds the view when the answer is Misaligned or
// Accepted.
Float64Buffer float64_buffer(PyObject* x, int flags, BufferView& view);

// The layout of a view that float64_buffer accepted, aligned or not.
StridedLayout buffer_layout(const Py_buffer& view);

// A caller's `out` as outputs are written into it, through one view: the
// writable one, or, when `out` refuses that, the read-only one that tells a
// read-only float64 buffer from anything else. Checking it costs no request
// beyond the one the outputs are then written through.
class OutBuffer {
public:
    // Requests the view of `out`, neither null nor None. A request that raised
    // other than a refusal leaves its exception set, and takes() then answers
    // false: call nothing that may run Python code before takes().
    explicit OutBuffer(PyObject* out);
    OutBuffer(const OutBuffer&) = delete;
    OutBuffer& operator=(const OutBuffer&) = delete;
    // True when `out` is float64 in every respect but perhaps its alignment;
    // only then has it a shape.
    bool float64() const { return found_ == Float64Buffer::Misaligned || found_ == Float64Buffer::Accepted; }
    std::span<const Py_ssize_t> shape() const;
    // True when `out` takes `n` outputs; else false with the exception set,
    // the first that applies: what its buffer request raised beyond a
    // refusal, TypeError "out takes a buffer of float64"
    // unless it is an aligned float64 buffer, BufferError when it is
    // read-only, BufferError when it holds other than `n` elements.
    bool takes(std::size_t n) const;
    // For an `out` that takes its outputs: its elements where they lie when
    // it is laid out in C order, else an empty span.
    std::span<double> in_place() const;
    // For an `out` that takes its outputs: its first element and its layout.
    std::byte* data() const { return static_cast<std::byte*>(view_.view().buf); }
    StridedLayout layout() const { return buffer_layout(view_.view()); }
    // Copies `outputs`, the count takes() accepted, into `out` in C order
    // whatever its shape and strides.
    void fill(std::span<const double> outputs) const;

private:
    BufferView view_;
    Float64Buffer found_ = Float64Buffer::Refused;
    bool writable_ = false;
};

// A new list of the outputs as floats when `out` is null or None; else copies
// them into `out`, once OutBuffer::takes accepts it, and returns `out`.
PyObject* write_outputs(std::span<const double> outputs, PyObject* out);

}  // namespace kelto::py
