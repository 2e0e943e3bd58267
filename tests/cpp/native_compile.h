// A tape compiled to a native program with the programs' configuration, for
// the tests that run generated code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "pipeline/native.h"
#include "tape/tape.h"

namespace kelto::testing {

// The program for `tape` in chunks of `chunk_ops` ops, or null after adding a
// test failure with the compile error.
inline std::unique_ptr<jit::NativeProgram> compile_native(const Tape& tape, std::uint64_t chunk_ops = 1024) {
    jit::CompileConfig config = jit::CompileConfig::for_programs();
    config.chunk_ops = chunk_ops;
    jit::CompileResult r = jit::compile_native_program(tape, config);
    if (!r.ok()) {
        ADD_FAILURE() << r.error().debug_text();
        return nullptr;
    }
    return std::move(r.value());
}

}  // namespace kelto::testing
