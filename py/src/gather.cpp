#include "gather.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "base/fatal.h"
#include "base/out_of_memory.h"
#include "binding.h"
#include "tape/scratch.h"

namespace kelto::py {

PooledWorkspace::PooledWorkspace() : ws_(scratch_take<EvalWorkspace>()) {
    if (!ws_) ws_ = std::make_unique<EvalWorkspace>();
}

PooledWorkspace::~PooledWorkspace() { scratch_give_back(std::move(ws_)); }

bool refusal_pending() {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

bool conversion_refused() {
    if (!refusal_pending()) return false;
    PyErr_Clear();
    return true;
}

bool BufferView::acquire(PyObject* x, int flags) {
    release();
    // A class may export its buffer, and release it, in Python. Exporters
    // refuse a view they cannot give with BufferError, and numpy with
    // ValueError (a read-only array asked for a writable view, a dtype the
    // protocol cannot describe).
    if (calling_python([&] { return PyObject_GetBuffer(x, &view_, flags); }) < 0) {
        if (refusal_pending() || PyErr_ExceptionMatches(PyExc_BufferError)) PyErr_Clear();
        return false;
    }
    held_ = true;
    return true;
}

void BufferView::release() {
    // Without the thread state (a forced unwind on its way) the view is left.
    if (held_ && holds_interpreter()) calling_python([this] { PyBuffer_Release(&view_); });
    held_ = false;
}

Float64Buffer float64_buffer(PyObject* x, int flags, BufferView& view) {
    if (!PyObject_CheckBuffer(x)) return Float64Buffer::Refused;
    if (!view.acquire(x, flags)) return PyErr_Occurred() ? Float64Buffer::Raised : Float64Buffer::Refused;
    const Py_buffer& v = view.view();
    // A view without a format string holds unsigned bytes.
    const std::string_view format = v.format == nullptr ? "B" : v.format;
    // A view of no dimensions holds one item and, by the protocol's rule, has
    // neither shape nor strides; refusing it would make a zero-dimensional
    // float64 array useless as `out` and as a Dispatch result.
    const bool laid_out = v.ndim == 0 || (v.shape != nullptr && v.strides != nullptr);
    const bool float64 = v.itemsize == 8 && laid_out &&
                         (format == "d" || format == "<d" || format == "=d" || format == "@d");
    if (!float64) {
        view.release();
        return Float64Buffer::Refused;
    }
    // An empty buffer is read and written nowhere, wherever it points
    // (array.array("d") points at a one-byte placeholder).
    if (v.len != 0 && reinterpret_cast<std::uintptr_t>(v.buf) % 8 != 0) return Float64Buffer::Misaligned;
    return Float64Buffer::Accepted;
}

StridedLayout buffer_layout(const Py_buffer& view) {
    static_assert(std::is_same_v<Py_ssize_t, std::ptrdiff_t>);
    const auto ndim = static_cast<std::size_t>(view.ndim);
    return StridedLayout(std::span<const std::ptrdiff_t>(view.shape, ndim),
                         std::span<const std::ptrdiff_t>(view.strides, ndim));
}

namespace {

// What steps 1 to 4 of gathering made of an argument.
enum class Direct : std::uint8_t {
    Gathered,
    Refused,  // no step applies; no exception is set
    Raised,   // a conversion or a buffer request raised other than a refusal
};

// Steps 1 to 4 of gathering.
Direct gather_direct(PyObject* x, EvalWorkspace& ws) {
    if (PyFloat_Check(x)) {
        ws.values.push_back(PyFloat_AsDouble(x));
        ws.shape_key.push_back(0);
        return Direct::Gathered;
    }
    const bool is_list = PyList_Check(x);
    if (is_list || PyTuple_Check(x)) {
        const std::size_t mark = ws.values.size();
        // Element conversions may run Python code that resizes a list: the
        // length is read again at every step.
        for (Py_ssize_t i = 0; i < (is_list ? PyList_Size(x) : PyTuple_Size(x)); ++i) {
            Ref item = Ref::borrow(is_list ? PyList_GetItem(x, i) : PyTuple_GetItem(x, i));
            const double v = calling_python([&] { return PyFloat_AsDouble(item.get()); });
            if (v == -1.0 && PyErr_Occurred()) {
                ws.values.resize(mark);
                // A nested list or a string is numpy's to read; an interrupt
                // or a failure of the element's own is not.
                return conversion_refused() ? Direct::Refused : Direct::Raised;
            }
            ws.values.push_back(v);
        }
        ws.shape_key.push_back(1);
        ws.shape_key.push_back(ws.values.size() - mark);
        return Direct::Gathered;
    }
    BufferView view;
    // A float64 buffer whose only fault is a misaligned address is copied like
    // any other: the copy goes byte-wise into the aligned values array. Refusing
    // it would loop, since numpy.asarray hands the same array back.
    const Float64Buffer found = float64_buffer(x, PyBUF_RECORDS_RO, view);
    if (found == Float64Buffer::Raised) return Direct::Raised;
    if (found != Float64Buffer::Refused) {
        const Py_buffer& v = view.view();
        ws.shape_key.push_back(static_cast<std::uint64_t>(v.ndim));
        for (int d = 0; d < v.ndim; ++d) ws.shape_key.push_back(static_cast<std::uint64_t>(v.shape[d]));
        const std::size_t mark = ws.values.size();
        // An OutOfMemory reaches Python as MemoryError at the module's boundary.
        grow_values(ws.values, mark + view.elements(), 0.0, "gathering the inputs");
        const std::span<double> values = std::span<double>(ws.values).subspan(mark, view.elements());
        if (values.empty()) return Direct::Gathered;
        if (PyBuffer_IsContiguous(&v, 'C')) {
            std::memcpy(values.data(), v.buf, values.size_bytes());
        } else {
            copy_to_contiguous(static_cast<const std::byte*>(v.buf), buffer_layout(v), values);
        }
        return Direct::Gathered;
    }
    const double v = calling_python([x] { return PyFloat_AsDouble(x); });
    if (v == -1.0 && PyErr_Occurred()) return conversion_refused() ? Direct::Refused : Direct::Raised;
    ws.values.push_back(v);
    ws.shape_key.push_back(0);
    return Direct::Gathered;
}

}  // namespace

bool gather_input(PyObject* x, EvalWorkspace& ws) {
    const Direct direct = gather_direct(x, ws);
    if (direct != Direct::Refused) return direct == Direct::Gathered;
    // Importing runs Python code the first time; converting an object array
    // runs each element's __float__.
    Ref numpy = Ref::steal(calling_python([] { return PyImport_ImportModule("numpy"); }));
    if (!numpy) return false;
    Ref array = Ref::steal(
        calling_python([&] { return PyObject_CallMethod(numpy.get(), "asarray", "(Os)", x, "float64"); }));
    if (!array) return false;
    // numpy's result is gathered without a second round through numpy, so an
    // object numpy hands back unchanged cannot make gathering recurse.
    const Direct again = gather_direct(array.get(), ws);
    if (again != Direct::Refused) return again == Direct::Gathered;
    PyErr_SetString(PyExc_TypeError, "numpy.asarray(x, \"float64\") gave an object that is not a float64 array");
    return false;
}

bool gather_inputs(std::span<PyObject* const> args, EvalWorkspace& ws) {
    ws.values.clear();
    ws.shape_key.clear();
    for (PyObject* x : args) {
        if (!gather_input(x, ws)) return false;
    }
    return true;
}

OutBuffer::OutBuffer(PyObject* out) {
    found_ = float64_buffer(out, PyBUF_RECORDS, view_);
    writable_ = float64() && !view_.view().readonly;
    // A buffer that refuses the writable request is read-only if the
    // read-only request finds float64, whatever that view's flag says.
    if (found_ == Float64Buffer::Refused) found_ = float64_buffer(out, PyBUF_RECORDS_RO, view_);
}

std::span<const Py_ssize_t> OutBuffer::shape() const {
    const Py_buffer& v = view_.view();
    return std::span<const Py_ssize_t>(v.shape, static_cast<std::size_t>(v.ndim));
}

bool OutBuffer::takes(std::size_t n) const {
    if (found_ == Float64Buffer::Raised) return false;
    if (found_ != Float64Buffer::Accepted) {
        PyErr_SetString(PyExc_TypeError, "out takes a buffer of float64");
        return false;
    }
    if (!writable_) {
        PyErr_SetString(PyExc_BufferError, "cannot write to read-only buffer");
        return false;
    }
    if (view_.elements() != n) {
        PyErr_Format(PyExc_BufferError, "slice to copy from (of length %zu) does not match buffer length of %zu", n,
                     view_.elements());
        return false;
    }
    return true;
}

std::span<double> OutBuffer::in_place() const {
    const Py_buffer& v = view_.view();
    if (!PyBuffer_IsContiguous(&v, 'C')) return {};
    return std::span<double>(static_cast<double*>(v.buf), view_.elements());
}

void OutBuffer::fill(std::span<const double> outputs) const {
    const Py_buffer& v = view_.view();
    if (outputs.size() != view_.elements()) fatal_assert_eq(outputs.size(), view_.elements(), "outputs for out");
    if (outputs.empty()) return;
    if (PyBuffer_IsContiguous(&v, 'C')) {
        std::memcpy(v.buf, outputs.data(), outputs.size_bytes());
    } else {
        copy_from_contiguous(outputs, data(), layout());
    }
}

PyObject* write_outputs(std::span<const double> outputs, PyObject* out) {
    if (out == nullptr || out == Py_None) {
        return new_list(outputs.size(), [&](std::size_t i) { return PyFloat_FromDouble(outputs[i]); });
    }
    const OutBuffer buffer(out);
    if (!buffer.takes(outputs.size())) return nullptr;
    buffer.fill(outputs);
    return Py_NewRef(out);
}

}  // namespace kelto::py
