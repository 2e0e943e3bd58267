// The graph's cache of compiled call templates: the tape compiler keeps here,
// per callee, output set and argument purity, the callee lowered alone, so a
// callee that makes calls is lowered once and then copied at every call site.
//
// The graph only stores the templates; what they hold is the compiler's
// business, so values are opaque here. Entries are added and never removed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/ids.h"
#include "base/sync.h"

namespace kelto {

struct TemplateKey {
    FuncId func{};
    std::vector<std::uint32_t> outputs;              // the output set, ascending
    std::optional<std::vector<std::uint8_t>> pure;   // per template input; absent without pure flags

    friend bool operator==(const TemplateKey&, const TemplateKey&) = default;
};

struct TemplateKeyHash {
    std::size_t operator()(const TemplateKey& key) const;
};

// A cached value; the compiler derives its template type from it.
class CachedTemplate {
public:
    virtual ~CachedTemplate() = default;
};

// Usable through a shared reference to the graph by several compiling
// threads: the mutex is held for one lookup or one insertion only.
class TemplateCache {
public:
    std::shared_ptr<const CachedTemplate> find(const TemplateKey& key) const;
    // A value stored meanwhile under the same key is replaced.
    void insert(TemplateKey key, std::shared_ptr<const CachedTemplate> value) const;
    std::size_t size() const;

private:
    mutable PoisonMutex mutex_;
    mutable std::unordered_map<TemplateKey, std::shared_ptr<const CachedTemplate>, TemplateKeyHash> map_;
};

}  // namespace kelto
