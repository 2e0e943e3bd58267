// The one path for violated internal invariants.
//
// A fatal error throws `Panic`, which carries a fixed message and the source
// location of the failed check. The message is written to stderr, with the
// current thread's name, when the panic is raised. The Python boundary turns a
// `Panic` into `PanicException`; code that must not unwind (host callbacks of
// generated code) catches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace kelto {

class Panic : public std::exception {
public:
    Panic(std::string message, std::source_location where);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

using Loc = std::source_location;

// Reports `message` on stderr and throws `Panic`.
[[noreturn]] void fatal(std::string_view message, Loc where = Loc::current());

// The runtime-style texts. Each helper builds the fixed message of one kind of
// failure so that call sites never spell them out.
[[noreturn]] void fatal_index(std::size_t index, std::size_t len, Loc where = Loc::current());
[[noreturn]] void fatal_range_end(std::size_t end, std::size_t len, Loc where = Loc::current());
[[noreturn]] void fatal_range_order(std::size_t start, std::size_t end, Loc where = Loc::current());
[[noreturn]] void fatal_mid_gt_len(Loc where = Loc::current());
[[noreturn]] void fatal_assert(std::string_view condition, Loc where = Loc::current());
[[noreturn]] void fatal_assert_eq(std::uint64_t left, std::uint64_t right, std::string_view message,
                                  Loc where = Loc::current());
[[noreturn]] void fatal_unreachable(std::string_view detail = {}, Loc where = Loc::current());
[[noreturn]] void fatal_poisoned(Loc where = Loc::current());
[[noreturn]] void fatal_missing_key(Loc where = Loc::current());
[[noreturn]] void fatal_divide_by_zero(Loc where = Loc::current());

// Index check: returns `index` when it is below `len`, else fatal.
inline std::size_t check_index(std::size_t index, std::size_t len, Loc where = Loc::current()) {
    if (index >= len) fatal_index(index, len, where);
    return index;
}

// Slice check for [start, end) inside a sequence of `len` elements.
inline void check_range(std::size_t start, std::size_t end, std::size_t len, Loc where = Loc::current()) {
    if (start > end) fatal_range_order(start, end, where);
    if (end > len) fatal_range_end(end, len, where);
}

// Checked element access for any contiguous container.
template <class C>
inline auto& at(C& c, std::size_t index, Loc where = Loc::current()) {
    check_index(index, c.size(), where);
    return c[index];
}

// The calling thread's name as the failure report shows it.
std::string current_thread_name();

}  // namespace kelto
