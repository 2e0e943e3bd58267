/*
 * Reports an unrecoverable error and unwinds. `fatal` writes "thread '<name>' panicked at
 * <path>:<line>:" and the message to stderr, flushes, and throws a `Panic` that carries the bare
 * message and the source location. The remaining helpers only format a specific message and pass
 * it, with the caller's location, to `fatal`.
 */
#include "base/fatal.h"

#include <pthread.h>

#include <cstdio>
#include <string>

namespace kelto {

Panic::Panic(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

std::string current_thread_name() {
    char name[64] = {};
    // A failed lookup and an empty name both read as "<unnamed>".
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    return name;
}

namespace {

// The report names a file by its path in the source tree, not by where the
// build machine kept that tree.
std::string_view source_path(std::string_view file) {
    constexpr std::string_view root = KELTO_SOURCE_ROOT;
    // An empty root leaves the path unchanged. A file outside the root keeps its full path.
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
    return file;
}

}  // namespace

void fatal(std::string_view message, Loc where) {
    std::string text(message);
    std::string report = "thread '" + current_thread_name() + "' panicked at " +
                         std::string(source_path(where.file_name())) + ":" +
                         std::to_string(where.line()) + ":\n" + text + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    // Flushed before the throw, so the report is written even if the exception is never caught.
    std::fflush(stderr);
    // The `Panic` gets the message without the thread and location prefix; the location travels
    // separately.
    throw Panic(std::move(text), where);
}

void fatal_index(std::size_t index, std::size_t len, Loc where) {
    fatal("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index),
          where);
}

void fatal_range_end(std::size_t end, std::size_t len, Loc where) {
    fatal("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len),
          where);
}

void fatal_range_order(std::size_t start, std::size_t end, Loc where) {
    fatal("slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(end), where);
}

void fatal_mid_gt_len(Loc where) { fatal("mid > len", where); }

void fatal_assert(std::string_view condition, Loc where) {
    fatal("assertion failed: " + std::string(condition), where);
}

void fatal_assert_eq(std::uint64_t left, std::uint64_t right, std::string_view message, Loc where) {
    std::string text = "assertion `left == right` failed";
    // The message is added only when it is non-empty. For example, `fatal_assert_eq(3, 4, "")`
    // gives "assertion `left == right` failed", then "  left: 3" and " right: 4" on their own
    // lines.
    if (!message.empty()) text += ": " + std::string(message);
    text += "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
    fatal(text, where);
}

void fatal_unreachable(std::string_view detail, Loc where) {
    std::string text = "internal error: entered unreachable code";
    if (!detail.empty()) text += ": " + std::string(detail);
    fatal(text, where);
}

void fatal_poisoned(Loc where) { fatal("called `Result::unwrap()` on an `Err` value", where); }

void fatal_missing_key(Loc where) { fatal("no entry found for key", where); }

void fatal_divide_by_zero(Loc where) { fatal("attempt to divide by zero", where); }

}  // namespace kelto
