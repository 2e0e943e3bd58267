/*
 * Hashes template keys and guards the key-to-template map with one mutex, held for each lookup,
 * insertion or size query. Values are shared pointers, so a template returned by find stays alive
 * after a later insert replaces it.
 */
#include "graph/template_cache.h"

#include <utility>

#include "graph/intern_table.h"

namespace kelto {

std::size_t TemplateKeyHash::operator()(const TemplateKey& key) const {
    WordHasher h;
    h.add(raw(key.func));
    h.add(key.outputs.size());
    for (std::uint32_t o : key.outputs) h.add(o);
    // The presence flag keeps an absent purity vector apart from an empty one.
    h.add(key.pure ? 1 : 0);
    if (key.pure) {
        h.add(key.pure->size());
        for (std::uint8_t p : *key.pure) h.add(p);
    }
    return static_cast<std::size_t>(h.h);
}

std::shared_ptr<const CachedTemplate> TemplateCache::find(const TemplateKey& key) const {
    auto guard = mutex_.lock();
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

void TemplateCache::insert(TemplateKey key, std::shared_ptr<const CachedTemplate> value) const {
    std::shared_ptr<const CachedTemplate> replaced;  // released after the lock
    auto guard = mutex_.lock();
    std::shared_ptr<const CachedTemplate>& slot = map_[std::move(key)];
    replaced = std::exchange(slot, std::move(value));
}

std::size_t TemplateCache::size() const {
    auto guard = mutex_.lock();
    return map_.size();
}

}  // namespace kelto
