// Machine code decoded by objdump, the independent witness of the assembler.
//
// The bytes go to a temporary file and through `objdump -D -b binary
// -mi386:x86-64`; each decoded instruction comes back as its AT&T text with
// runs of blanks collapsed ("movsd 0x7f(%rbx),%xmm9") and the address
// comment objdump adds to RIP-relative operands kept apart.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace kelto::jit::testing_support {

struct Decoded {
    std::uint64_t address = 0;
    std::string text;     // "mnemonic operands", single blanks
    std::string comment;  // objdump's "# 0x..." target of a RIP-relative operand, without "# "
};

inline std::string collapse_blanks(const std::string& s) {
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Decodes bytes [0, stop) of `code` (all of it when stop is 0).
inline std::vector<Decoded> disassemble(std::span<const std::uint8_t> code, std::size_t stop = 0) {
    if (code.empty()) return {};
    static int counter = 0;
    std::string path = ::testing::TempDir() + "kelto_jit_code_" + std::to_string(getpid()) + "_" +
                       std::to_string(counter++) + ".bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    }
    std::string cmd = "objdump -D -b binary -mi386:x86-64 ";
    if (stop != 0) cmd += "--stop-address=" + std::to_string(stop) + " ";
    cmd += "'" + path + "' 2>&1";
    std::vector<Decoded> result;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run objdump";
        return result;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // "   1e:\t49 bc f0 ...\tmovabs $0x...,%r12"; continuation lines carry bytes only.
        std::size_t colon = s.find(":\t");
        if (colon == std::string::npos) continue;
        std::size_t tab = s.find('\t', colon + 2);
        if (tab == std::string::npos) continue;
        Decoded d;
        d.address = std::stoull(s.substr(0, colon), nullptr, 16);
        std::string text = s.substr(tab + 1);
        std::size_t hash = text.find('#');
        if (hash != std::string::npos) {
            d.comment = collapse_blanks(text.substr(hash + 1));
            text = text.substr(0, hash);
        }
        d.text = collapse_blanks(text);
        result.push_back(d);
    }
    int rc = pclose(pipe);
    std::remove(path.c_str());
    EXPECT_EQ(rc, 0) << "objdump failed (Debian's binutils provides it; scripts/test installs it)";
    return result;
}

// The decoded texts alone.
inline std::vector<std::string> disassembly_text(std::span<const std::uint8_t> code, std::size_t stop = 0) {
    std::vector<std::string> texts;
    for (const Decoded& d : disassemble(code, stop)) texts.push_back(d.text);
    return texts;
}

}  // namespace kelto::jit::testing_support
