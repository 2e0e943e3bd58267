// fmod and round half away from zero over a batch of 10^6 points natively,
// one thread: the widest lane program and the one-lane program, inline (FMA
// with AVX and SSE4.1) against the host call per point and lane that code
// kept to SSE2 makes (this binary again with KELTO_SSE2 set), and against a
// plain C++ loop over std::fmod / std::round, which is what an array
// library's elementwise loop does. fmod(x, y) runs on three sets of points:
// ordinary quotients, magnitudes from 1e-300 to 1e300 ("wide", quotients up
// to 10^600 that the host reduces), and 5% of the points at quotients near
// 1e20 ("5% far"). Ratios: time / loop time, and host time / inline time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "pipeline/native.h"
#include "runtime/lanes.h"
#include "tape/tape.h"
#include "x86/cpu_flags.h"
#include "bench_timing.h"

namespace {

using namespace kelto;

using bench::best_of;

constexpr std::uint64_t kPoints = 1000000;

// The points a case runs on; see points().
enum class Spread { Ordinary, Wide, SomeFar };

struct Case {
    const char* name;
    Tape tape;
    double (*loop)(double, double);
    Spread spread = Spread::Ordinary;
};

// Two inputs x and y; the one output is op(x, 2.0), op(x, y) or round(x).
std::vector<Case> cases() {
    std::vector<Case> out;
    {
        Tape t;
        t.n_inputs = 2;
        t.n_slots = 2;
        t.ops = {TapeOp::constant(2.0), TapeOp::binary(BinaryKind::Mod, ValueRef::input(0), ValueRef::slot(0))};
        t.dst = {0, 1};
        t.outputs = {ValueRef::slot(1)};
        out.push_back({"fmod(x, 2.0)", t, [](double x, double) { return std::fmod(x, 2.0); }});
    }
    {
        Tape t;
        t.n_inputs = 2;
        t.n_slots = 1;
        t.ops = {TapeOp::binary(BinaryKind::Mod, ValueRef::input(0), ValueRef::input(1))};
        t.dst = {0};
        t.outputs = {ValueRef::slot(0)};
        auto fmod = [](double x, double y) { return std::fmod(x, y); };
        out.push_back({"fmod(x, y)", t, fmod});
        out.push_back({"fmod wide", t, fmod, Spread::Wide});
        out.push_back({"fmod 5% far", t, fmod, Spread::SomeFar});
    }
    {
        Tape t;
        t.n_inputs = 2;
        t.n_slots = 1;
        t.ops = {TapeOp::unary(UnaryKind::Round, ValueRef::input(0))};
        t.dst = {0};
        t.outputs = {ValueRef::slot(0)};
        out.push_back({"round(x)", t, [](double x, double) { return std::round(x); }});
    }
    return out;
}

// Pairs x, y. Ordinary: x uniform in [-1000, 1000], y of either sign with
// magnitude in [0.5, 10]. Wide: both of either sign with magnitudes 10^u, u
// uniform in [-300, 300]. SomeFar: ordinary, but for 5% of the points x is y
// times a quotient of either sign with magnitude in [1e20, 1e21].
std::vector<double> points(Spread spread) {
    std::mt19937_64 rng(0xF30D);
    std::uniform_real_distribution<double> x(-1000.0, 1000.0), y(0.5, 10.0), decade(-300.0, 300.0),
        far(1e20, 1e21), unit(0.0, 1.0);
    auto either_sign = [&](double v) { return rng() % 2 ? v : -v; };
    std::vector<double> v(2 * kPoints);
    for (std::uint64_t i = 0; i < kPoints; ++i) {
        if (spread == Spread::Wide) {
            v[2 * i] = either_sign(std::pow(10.0, decade(rng)));
            v[2 * i + 1] = either_sign(std::pow(10.0, decade(rng)));
            continue;
        }
        v[2 * i] = x(rng);
        v[2 * i + 1] = either_sign(y(rng));
        if (spread == Spread::SomeFar && unit(rng) < 0.05) v[2 * i] = either_sign(v[2 * i + 1] * far(rng));
    }
    return v;
}

struct Times {
    double one_lane = 0, lanes = 0;
    std::uint64_t width = 1;
};

Times measure(const Case& c, const std::vector<double>& args) {
    const jit::CompileConfig config = jit::lane_program_config();
    jit::CompileResult one = jit::compile_native_program(c.tape, config);
    if (!one.ok()) {
        std::fprintf(stderr, "%s: %s\n", c.name, one.error().debug_text().c_str());
        std::exit(1);
    }
    const jit::NativeProgram& p1 = *one.value();
    std::vector<double> out(kPoints), work(p1.work_len());
    Times t;
    t.one_lane = best_of(5, [&] {
        for (std::uint64_t i = 0; i < kPoints; ++i) {
            p1.run(std::span<const double>(args).subspan(2 * i, 2), work, std::span<double>(out).subspan(i, 1));
        }
    });
    jit::LaneThresholds thresholds;
    auto programs = jit::compile_lane_programs(c.tape);
    if (programs.empty()) return t;
    const jit::LaneProgram widest =
        jit::to_lane_program(std::move(programs.front()), 0, 1, config, thresholds);
    const BatchLayout layout{std::nullopt, kPoints, 2, 0};
    t.width = widest.lanes();
    t.lanes = best_of(5, [&] {
        jit::run_lanes(widest, CallMode::Eval, 0, kPoints, layout,
                       {args, std::nullopt, std::nullopt, std::span<double>(out)}, {{}, 2, 1});
    });
    return t;
}

// The host figures, from this binary run again with KELTO_SSE2 set.
std::map<std::string, Times> host_times() {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    const std::string cmd = std::string("KELTO_SSE2=1 '") + self + "' --report";
    std::map<std::string, Times> out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char name[64] = {};
        Times t;
        unsigned long long width = 0;
        if (std::sscanf(line, "%63[^|]|%lf|%lf|%llu", name, &t.one_lane, &t.lanes, &width) == 4) {
            t.width = width;
            out[name] = t;
        }
    }
    pclose(pipe);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<Spread, std::vector<double>> spreads = {{Spread::Ordinary, points(Spread::Ordinary)},
                                                           {Spread::Wide, points(Spread::Wide)},
                                                           {Spread::SomeFar, points(Spread::SomeFar)}};
    if (argc > 1 && std::strcmp(argv[1], "--report") == 0) {
        for (const Case& c : cases()) {
            const Times t = measure(c, spreads.at(c.spread));
            std::printf("%s|%.9f|%.9f|%llu\n", c.name, t.one_lane, t.lanes, static_cast<unsigned long long>(t.width));
        }
        return 0;
    }
    const jit::CpuFlags& f = jit::cpu_flags();
    std::printf("%llu points, one thread; this process: fmod %s, round %s\n",
                static_cast<unsigned long long>(kPoints), jit::fmod_inline(f) ? "inline" : "host",
                jit::round_inline(f) ? "inline" : "host");
    const std::map<std::string, Times> host = host_times();
    for (const Case& c : cases()) {
        const std::vector<double>& args = spreads.at(c.spread);
        std::vector<double> out(kPoints);
        const double loop = best_of(5, [&] {
            for (std::uint64_t i = 0; i < kPoints; ++i) out[i] = c.loop(args[2 * i], args[2 * i + 1]);
        });
        const Times t = measure(c, args);
        std::printf("%-13s loop %6.2f ms | 1 lane %6.2f ms (%.2fx) | %llu lanes %6.2f ms (%.2fx)", c.name, loop * 1e3,
                    t.one_lane * 1e3, t.one_lane / loop, static_cast<unsigned long long>(t.width), t.lanes * 1e3,
                    t.lanes / loop);
        const auto h = host.find(c.name);
        if (h == host.end()) {
            std::printf(" | no KELTO_SSE2 figures\n");
            continue;
        }
        const Times& s2 = h->second;
        std::printf(" | KELTO_SSE2: 1 lane %6.2f ms (%.2fx), %llu lanes %6.2f ms (%.2fx) | SSE2 / inline %.2fx\n",
                    s2.one_lane * 1e3, s2.one_lane / loop, static_cast<unsigned long long>(s2.width), s2.lanes * 1e3,
                    s2.lanes / loop, s2.lanes / t.lanes);
    }
    return 0;
}
