/*
 * Renders a tape as text. Each op gets one line with a right-aligned index, the slot it writes
 * from dst, and the op with its operands. A marker line comes before the first main op, and a
 * final line lists the output references. Writer builds the whole string in one member and run
 * moves it out, so one Writer makes one dump. Pool-backed operands are printed from pool slices. A
 * CallProlog's width comes from a callback, which the one-argument dump_tape fills from the callee
 * bodies' state_len.
 */
#include "tape/dump.h"

#include <array>
#include <cmath>
#include <span>
#include <string_view>

#include "base/fatal.h"
#include "base/kinds.h"
#include "base/number_text.h"
#include "tape/body.h"

namespace kelto {
namespace {


// Writes one op line after another into one string.
class Writer {
public:
    // Holds references only, so the tape and the callback must outlive the Writer; dump_tape uses
    // it within one expression.
    Writer(const Tape& tape, const BodyStateLen& state_len_of) : tape_(tape), state_len_of_(state_len_of) {}

    std::string run() {
        for (std::size_t i = 0; i < tape_.ops.size(); ++i) {
            // The marker is printed only when a prolog exists: with prolog_len 3 it comes before
            // op 3, and a prolog_len at or past the op count prints none.
            if (tape_.prolog_len != 0 && i == tape_.prolog_len) out_ += "---- main ----\n";
            std::string index = std::to_string(i);
            // Indices are padded to five characters, so 7 prints as four spaces and 7; longer
            // indices print in full.
            if (index.size() < 5) out_.append(5 - index.size(), ' ');
            out_ += index;
            out_ += ": s";
            // The slot comes through at, so a dst shorter than ops is one of the fatal cases
            // dump.h lists.
            put(std::uint64_t{at(tape_.dst, i)});
            out_ += " <- ";
            put_op(tape_.ops[i]);
            out_ += '\n';
        }
        out_ += "outputs [";
        for (std::size_t j = 0; j < tape_.outputs.size(); ++j) {
            if (j != 0) out_ += ", ";
            put_ref(tape_.outputs[j]);
        }
        out_ += "]\n";
        // Moving the string out ends this Writer's use, and a second run would append to a
        // moved-from string.
        return std::move(out_);
    }

private:
    void put(std::uint64_t n) { out_ += std::to_string(n); }
    void put_signed(std::int64_t n) { out_ += std::to_string(n); }

    void put_ref(ValueRef r) {
        out_ += r.is_input() ? 'i' : 's';
        put(std::uint64_t{r.index()});
    }

    void put_list(std::uint64_t start, std::uint64_t count) {
        bool first = true;
        // Each pool word is a raw ValueRef, printed comma-separated, for example "i0, s4".
        for (std::uint32_t raw : tape_.pool_slice(start, count)) {
            if (!first) out_ += ", ";
            first = false;
            put_ref(ValueRef{raw});
        }
    }

    void put_run(char prefix, std::uint64_t start, std::uint64_t count) {
        out_ += prefix;
        put(start);
        out_ += "..";
        out_ += prefix;
        // The run is printed with an exclusive end: start 4 and count 3 give "s4..s7", covering
        // s4, s5 and s6.
        put(start + count);
    }

    void put_block(BlockOperand block, std::uint64_t count) {
        switch (block.mode) {
            case BlockMode::InputRun: put_run('i', block.start, count); return;
            case BlockMode::PoolList:
                out_ += '[';
                put_list(block.start, count);
                out_ += ']';
                return;
            // WorkRun and any mode word outside the named ones fall through to the slot-run form,
            // including the saturated 255 from block_of.
            case BlockMode::WorkRun: break;
        }
        put_run('s', block.start, count);
    }

    void put_shape(std::uint64_t rows, std::uint64_t cols) {
        put(rows);
        out_ += 'x';
        put(cols);
    }

    // "<rows>x<cols> <block>": a matrix operand of rows * cols values.
    void put_matrix(std::uint64_t rows, std::uint64_t cols, BlockOperand block) {
        put_shape(rows, cols);
        out_ += ' ';
        // rows * cols is the element count the block covers, so 3x4 prints a run or list of twelve
        // values.
        put_block(block, rows * cols);
    }

    // " acc <addend> [<words>]" when a Gemv or Gemm has an epilogue, then
    // " -> <count>"; `count` output elements.
    void put_product_end(AddendMode addend, std::uint32_t addend_start, std::uint32_t words_start,
                         std::uint64_t count) {
        // Without an epilogue nothing comes between the closing parenthesis and the arrow.
        if (addend != AddendMode::NoEpilogue) put_epilogue(addend, addend_start, words_start, count);
        out_ += " -> ";
        put(count);
    }

    void put_epilogue(AddendMode addend, std::uint32_t addend_start, std::uint32_t words_start, std::uint64_t count) {
        out_ += " acc ";
        switch (addend) {
            case AddendMode::EpilogueOnly: out_ += '-'; break;
            case AddendMode::InputRun: put_run('i', addend_start, count); break;
            case AddendMode::PoolList:
                // The listed references are not shown, so they are not read.
                out_ += "pool";
                put(std::uint64_t{addend_start});
                out_ += '[';
                put(count);
                out_ += ']';
                break;
            // Every other addend mode prints as a slot run of count values.
            default: put_run('s', addend_start, count); break;
        }
        out_ += " [";
        bool first = true;
        // There is one epilogue word per output element, read from the pool at words_start. Each
        // prints its mode symbol, and when it names an output it adds '#' and that output, for
        // example "+#2".
        for (std::uint32_t word : tape_.pool_slice(words_start, count)) {
            if (!first) out_ += ',';
            first = false;
            static constexpr std::array<std::string_view, 4> kModes = {"=", "-", "+", "neg"};
            out_ += kModes[static_cast<std::size_t>(epilogue_op(word))];
            if (epilogue_names_output(word)) {
                out_ += '#';
                put(std::uint64_t{epilogue_output(word)});
            }
        }
        out_ += ']';
    }

    void put_call(const TapeOp& op) {
        const CallOp c = op.as_call();
        const std::uint64_t k = c.instances;
        // One instance prints as Call with a plain list. More than one prints as CallBatch with "k
        // x" before the list and before the outputs, for example "CallBatch(b2, 3 x [...]) -> 3 x
        // 1".
        out_ += k == 1 ? "Call(b" : "CallBatch(b";
        put(std::uint64_t{c.body});
        out_ += ", ";
        if (k != 1) {
            put(k);
            out_ += " x ";
        }
        out_ += '[';
        // All instances' arguments print as one flat list of instances times refs_per_instance
        // references.
        put_list(c.args_start, k * c.refs_per_instance);
        out_ += ']';
        if (c.state_slot != kNone) {
            out_ += ", state @";
            put(std::uint64_t{c.state_slot});
        }
        out_ += ") -> ";
        if (k != 1) {
            put(k);
            out_ += " x ";
        }
        put(std::uint64_t{c.outputs_per_instance});
    }

    void put_call_prolog(const TapeOp& op) {
        const CallPrologOp c = op.as_call_prolog();
        // The index is checked before the callback runs, because state_len_of receives the raw
        // body index.
        check_index(c.body, tape_.bodies.size());
        const std::uint64_t k = c.instances;
        out_ += "CallProlog(b";
        put(std::uint64_t{c.body});
        out_ += ", ";
        put(k);
        out_ += " x [";
        put_list(c.args_start, k * c.args_per_instance);
        out_ += "]) -> ";
        put(k);
        out_ += " x ";
        // The width per instance is the callee's state length, since the op holds no output count
        // of its own.
        put(state_len_of_(c.body));
    }

    void put_solve(const TapeOp& op) {
        const SolveOp s = op.as_solve();
        const std::uint64_t n = s.n, k = s.nrhs, batch = s.batch;
        // A batch of two or more is named as such. Otherwise a single right-hand side with batch 1
        // is a plain Solve, and anything else, batch 0 included, is SolveMany.
        if (batch >= 2) {
            out_ += "SolveBatch(";
            put(batch);
            out_ += " of ";
        } else {
            out_ += k == 1 && batch == 1 ? "Solve(" : "SolveMany(";
        }
        put_shape(n, n);
        out_ += ' ';
        // Batch 0 or 1 counts as one system, so n 3, nrhs 2, batch 4 prints an A block of 36
        // values and a B block and result of 24.
        const std::uint64_t copies = batch >= 2 ? batch : 1;
        put_block(s.a, copies * n * n);
        out_ += ", ";
        // The single-system, single-rhs form omits the rhs count and shows n values for B and for
        // the result.
        if (k == 1 && batch == 1) {
            put_block(s.b, n);
            out_ += ") -> ";
            put(n);
            return;
        }
        put(k);
        out_ += " rhs ";
        put_block(s.b, copies * n * k);
        out_ += ") -> ";
        put(copies * n * k);
    }

    void put_op(const TapeOp& op) {
        switch (op.kind()) {
            case OpKind::Const:
                out_ += "Const(";
                out_ += constant_text(op.const_value());
                out_ += ')';
                return;
            case OpKind::Add: return put_refs("Add(", op);
            case OpKind::Mul: return put_refs("Mul(", op);
            case OpKind::MulAdd: return put_refs("MulAdd(", op);
            case OpKind::Sub: return put_refs("Sub(", op);
            case OpKind::Neg: return put_refs("Neg(", op);
            case OpKind::Select: return put_refs("Select(", op);
            case OpKind::Powi:
                out_ += "Powi(";
                put_ref(op.operand(0));
                out_ += ", ";
                put_signed(op.powi_exponent());
                out_ += ')';
                return;
            case OpKind::Unary:
                out_ += "Unary(";
                out_ += unary_title(op.unary_kind());
                out_ += ", ";
                put_ref(op.operand(0));
                out_ += ')';
                return;
            case OpKind::Binary:
                out_ += "Binary(";
                out_ += binary_title(op.binary_kind());
                // The ", " head makes the operands follow the kind name inside the parenthesis
                // already opened.
                return put_refs(", ", op);
            case OpKind::Cmp:
                out_ += "Cmp(";
                out_ += cmp_title(op.cmp_kind());
                return put_refs(", ", op);
            case OpKind::Reduce:
                out_ += "Reduce(";
                out_ += reduce_title(op.reduce_kind());
                out_ += ", [";
                put_list(op.list_start(), op.list_count());
                out_ += "])";
                return;
            case OpKind::Dot: {
                const std::uint64_t n = op.list_count();
                out_ += "Dot([";
                put_list(op.list_start(), n);
                out_ += "], [";
                // Dot's pool list holds both vectors back to back: n refs of the first, then n of
                // the second.
                put_list(op.list_start() + n, n);
                out_ += "])";
                return;
            }
            case OpKind::Call: return put_call(op);
            case OpKind::CallProlog: return put_call_prolog(op);
            case OpKind::Gemv: {
                const GemvOp g = op.as_gemv();
                out_ += "Gemv(";
                put_matrix(g.rows, g.cols, g.a);
                out_ += ", ";
                put_block(g.x, g.cols);
                out_ += ')';
                // A Gemv writes one value per row.
                return put_product_end(g.addend, g.addend_start, g.words_start, g.rows);
            }
            case OpKind::Gemm: {
                const GemmOp g = op.as_gemm();
                out_ += "Gemm(";
                put_matrix(g.m, g.k, g.a);
                out_ += ", ";
                put_matrix(g.n, g.k, g.b);
                out_ += ')';
                // B is shown as n x k with the shared dimension second, and the m * n result count
                // is widened to 64 bits before multiplying.
                return put_product_end(g.addend, g.addend_start, g.words_start, std::uint64_t{g.m} * g.n);
            }
            case OpKind::Solve: return put_solve(op);
        }
        // This is reached only for a kind word that no case matches, and the raw word goes into
        // the message.
        fatal_unreachable("tape op kind " + std::to_string(op.kind_word()));
    }

    // "<head>r1, r2, ...)" over the op's scalar operands; `head` ends in "(" or ", ".
    void put_refs(std::string_view head, const TapeOp& op) {
        out_ += head;
        // The kind decides how many operand words are printed: one for Neg, three for MulAdd or
        // Select.
        for (std::size_t j = 0; j < scalar_operand_count(op.kind()); ++j) {
            if (j != 0) out_ += ", ";
            put_ref(op.operand(j));
        }
        out_ += ')';
    }

    const Tape& tape_;
    const BodyStateLen& state_len_of_;
    std::string out_;
};

}  // namespace

std::string constant_text(double value) {
    // NaN and the infinities get fixed words before the decimal path, so every NaN payload prints
    // the same.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return positional_text(shortest_decimal(value));
}

std::string dump_tape(const Tape& tape) {
    return dump_tape(tape, [&tape](std::uint32_t body) -> std::uint64_t {
        // A null body is fatal here, as dump.h states for the one-argument form.
        const std::shared_ptr<const FunctionBody>& b = at(tape.bodies, body);
        if (!b) fatal("a call names a body");
        return b->state_len();
    });
}

std::string dump_tape(const Tape& tape, const BodyStateLen& state_len_of) {
    return Writer(tape, state_len_of).run();
}

}  // namespace kelto
