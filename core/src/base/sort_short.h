// The sort of the graph's short lists (operands of a sum, binding pairs, cone
// ids, flow columns): insertion sort up to 20 elements, where it beats a
// general sort, std::sort above. Every caller sorts by a total order under
// which equal elements are identical, so both paths give the same order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace kelto {

template <class T, class Less = std::less<T>>
void sort_short(std::vector<T>& v, Less less = {}) {
    if (v.size() > 20) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    for (std::size_t i = 1; i < v.size(); ++i) {
        T x = v[i];
        std::size_t j = i;
        for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
        v[j] = x;
    }
}

}  // namespace kelto
