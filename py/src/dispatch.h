// The `Dispatch` class: one program per combination of argument shapes, the
// native half of a traced Python function. The subclass traces; this class
// gathers, looks up, evaluates and shapes the result.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "binding.h"

namespace kelto::py {

// Hashes a shape key word by word, length included, from a per-object random
// seed, so that callers cannot aim argument shapes at one bucket.
struct ShapeKeyHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const std::vector<std::uint64_t>& key) const;
};

// What `_trace` answered for one shape key.
struct CachedProgram {
    Ref program;  // a Program object
    Ref shape;    // the result shape tuple; null for a scalar result
};

// Shape key -> program. The mutex guards only lookup and insertion, and no
// Python code runs while it is held: references are taken under it, but every
// reference leaving the map is released after the lock is given back, since a
// release may run code that calls the same Dispatch.
class DispatchCache {
public:
    using Map = std::unordered_map<std::vector<std::uint64_t>, CachedProgram, ShapeKeyHash>;

    explicit DispatchCache(std::uint64_t seed) : map_(0, ShapeKeyHash{seed}) {}

    // New references to the entry of `key`, or nothing on a miss.
    std::optional<CachedProgram> find(const std::vector<std::uint64_t>& key);

    // Stores `entry` under `key` and returns what it replaced (empty for a new
    // key); the caller releases that, outside the lock.
    CachedProgram insert(std::vector<std::uint64_t> key, CachedProgram entry);

    // Every entry, moved out under the lock for release outside it.
    Map take_all();

    // Every entry, moved out without the lock: only for an object nobody
    // else can reach any more (deallocation).
    Map take_all_unshared() { return std::move(map_); }

    // Visits every Python object the entries hold, for the cycle collector.
    int traverse(visitproc visit, void* arg);

private:
    PoisonMutex mutex_;
    Map map_;
};

struct DispatchObject : ObjectHead {
    // numpy's "empty", fetched when the object is made; null only after the
    // cycle collector cleared the object, and then fetched again on need.
    PyObject* numpy_empty;
    DispatchCache cache;
};

}  // namespace kelto::py
