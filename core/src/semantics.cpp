/*
 * Applies the word-coded epilogues of a fused product in place, and lays out the dense solver's
 * workspace. solve_workspace splits one buffer into the augmented matrix [A | B] and panel scratch
 * sized by solve_panel_width. solve_workspace_len gives that buffer's length.
 */
#include "semantics.h"

#include "fatal.h"

namespace kelto {

void apply_epilogue(std::span<const std::uint32_t> words, const double* side, std::size_t side_len,
                    std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t w = words[check_index(i, words.size())];
        std::uint32_t mode = w & 3u;
        if (mode == 0) continue;
        double addend;
        if (w & 4u) {
            addend = out[check_index(w >> 3, out.size())];
        } else if (side != nullptr) {
            addend = side[check_index(i, side_len)];
        } else {
            // With no addend block and no named output, the addend is the product itself: mode 1
            // gives 0 and mode 2 doubles it.
            addend = out[i];
        }
        double product = out[i];
        switch (mode) {
            case 1: out[i] = addend - product; break;
            case 2: out[i] = product + addend; break;
            default: out[i] = -product; break;
        }
    }
}

std::size_t solve_panel_width(std::size_t n) {
    if (n <= 64) return 0;
    return n < 512 ? 16 : 32;
}

SolveWork solve_workspace(std::span<double> work, std::span<const double> a, std::span<const double> b,
                          std::size_t n, std::size_t k) {
    std::size_t w = n + k;
    std::size_t e = solve_panel_width(n);
    std::span<double> rest = work;
    auto split = [&rest](std::size_t len) {
        if (len > rest.size()) fatal_mid_gt_len();
        std::span<double> head = rest.first(len);
        rest = rest.subspan(len);
        return head;
    };
    SolveWork out;
    out.aug = split(n * w);
    out.u_panel = split(w * e);
    out.l_rows = split(4 * e);
    out.prod_tile = rest;
    for (std::size_t i = 0; i < n; ++i) {
        check_range(i * n, i * n + n, a.size());
        for (std::size_t j = 0; j < n; ++j) out.aug[i * w + j] = a[i * n + j];
        // B is read column-major, n entries per right-hand side, and transposed into the row's
        // trailing k columns. For example, with n=2 and k=1, row 1 becomes a[2], a[3], b[1].
        for (std::size_t c = 0; c < k; ++c) out.aug[i * w + n + c] = b[check_index(c * n + i, b.size())];
    }
    return out;
}

std::size_t solve_workspace_len(std::size_t n, std::size_t k) {
    std::size_t w = n + k;
    std::size_t len = n * w;
    // Adds w*e for u_panel and 4*e for l_rows, and leaves 4*w for prod_tile. For n=100 and k=2
    // this gives 10200+1696+408=12304.
    if (n > 64) len += (w + 4) * solve_panel_width(n) + 4 * w;
    return len;
}

}  // namespace kelto
