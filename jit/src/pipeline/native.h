// The native compile pipeline: a tape to a native program, the settings of a
// compile and its failure value, the native forms of callee bodies and their
// lane programs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/lanes.h"
#include "pipeline/native_error.h"
#include "runtime/program.h"
#include "tape/body.h"
#include "tape/tape.h"

namespace kelto::jit {

using CompileConfig = kelto::CompileConfig;

using CompileResult = NativeResult<std::unique_ptr<NativeProgram>>;

// Lowers, emits and places one tape as a one-lane program. `extra_live` value
// ids stay live to the end like outputs.
CompileResult compile_native_program(const Tape& tape, const CompileConfig& config,
                                     std::span<const std::uint32_t> extra_live = {});

// The same pipeline for a program of two or four lanes; Unsupported when the
// lowered tape holds a call or a dense kernel.
CompileResult compile_lane_program(const Tape& tape, const CompileConfig& config, std::uint64_t lanes);

// The handle callee bodies receive to make native forms of themselves: it
// compiles bodies under `config`, queues background jobs when the config asks
// for them, and files variant forms under the config's key without the
// background term.
NativeCompiler native_compiler(const CompileConfig& config);

// The native form of one callee body: from its extern cache, else its own
// native form, else its tape compiled, else the body itself.
NativeResult<std::shared_ptr<const FunctionBody>> native_callee(const std::shared_ptr<const FunctionBody>& body,
                                                                const NativeCompiler& compiler,
                                                                const CompileConfig& config);
// native_callee for each body in order; the first failure ends the list.
NativeResult<std::vector<std::shared_ptr<const FunctionBody>>> native_callees(
    std::span<const std::shared_ptr<const FunctionBody>> bodies, const NativeCompiler& compiler,
    const CompileConfig& config);

// Four lanes (with AVX) then two; a width that cannot be compiled (a call or
// a dense kernel in the tape, executable memory refused) is left out.
std::vector<std::unique_ptr<NativeProgram>> compile_lane_programs(const Tape& tape);

// The lane programs of a body's tape as config.lane_mode asks: none for mode
// 2; for mode 0 the thresholds are measured and only cheaper programs kept;
// any other mode keeps every program and leaves the thresholds unmeasured.
std::vector<LaneProgram> build_lane_programs(const Tape& tape, std::uint64_t n_outputs, const CompileConfig& config,
                                             LaneThresholds& thresholds);

// Compiles one body's tape to a native body.
NativeResult<std::shared_ptr<const FunctionBody>> compile_native_body(const Tape& tape,
                                                                      std::span<const std::uint8_t> pure_flags,
                                                                      std::uint64_t n_outputs,
                                                                      const CompileConfig& config);

// Makes the core's extern caches compile bodies with compile_native_body;
// idempotent.
void install_native_bodies();

}  // namespace kelto::jit
