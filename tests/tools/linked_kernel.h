// Small kernels linked while a test runs, each from one object and a linker
// script that lays its sections out: the layouts a real link gives, with
// section headers, program headers and relocation records as the packer
// reads them. Tests that include this are compiled with VARNU_TEST_CC, the
// build's C compiler.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace varnu::fixture {

// The object: code, read-only data, data and zero-initialised data in
// sections of their own. .text is 0x1800 bytes (two pages once rounded); the
// other code sections are a few bytes each, .text.late the largest of them. Both code and data hold fields
// for the relocation list.
inline const char* const linked_kernel_source = R"(
    .section .text, "ax"
    .globl _start
_start:
    movabs $datum, %rax
    lea datum(%rip), %rax
    ret
    .fill 0x1800 - (. - _start), 1, 0xcc
    .section .text.late, "ax"
    movabs $datum, %rax
    ret
    .section .text.third, "ax"
    ret
    .section .text.fourth, "ax"
    ret
    .section .rwx_code, "awx"
    ret
    .section .rodata, "a"
    .quad 0x726f64617461
    .section .data, "aw"
datum:
    .quad datum
    .section .data.late, "aw"
    .quad datum
    .section .bss, "aw", @nobits
    .zero 64
    .section .note.GNU-stack, "", @progbits
)";

// An output section at its link address, loaded 0xffffffff80000000 lower,
// in program header phdr.
inline std::string sec(const char* name, const char* inputs, const char* phdr) {
    return std::string(name) + " : AT(ADDR(" + name + ") - OFFSET) { " + inputs + " } :" + phdr + "\n";
}
// Moves the location counter to offset bytes after the kernel's first byte.
inline std::string at(uint64_t offset) {
    char text[64];
    std::snprintf(text, sizeof text, ". = KERNEL_VIRT + 0x%llx;\n", (unsigned long long)offset);
    return text;
}

struct linked_layout {
    std::string phdrs;     // the PHDRS command's body
    std::string sections;  // the SECTIONS command's body, from the kernel's first byte
    uint64_t debug_bytes = 0;  // of debug information (not loaded), after the rest
};

// Code at the kernel's first byte, data, then more code after the data.
inline linked_layout code_after_data() {
    return {"text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); late PT_LOAD FLAGS(5); more PT_LOAD FLAGS(6);",
            sec(".text", "*(.text)", "text") + at(0x200000) + sec(".data", "*(.data)", "data") + at(0x400000) +
                sec(".text.late", "*(.text.late)", "late") + at(0x600000) +
                sec(".data.late", "*(.data.late)", "more") + sec(".bss", "*(.bss)", "more")};
}

// Read-only data at the kernel's first byte, its code in the next segment.
inline linked_layout code_not_at_the_first_byte() {
    return {"ro PT_LOAD FLAGS(4); text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6);",
            sec(".rodata", "*(.rodata)", "ro") + at(0x200000) + sec(".text", "*(.text)", "text") + at(0x400000) +
                sec(".data", "*(.data .data.late)", "data") + sec(".bss", "*(.bss)", "data")};
}

// One writable and executable segment whose data starts on a page of its own.
inline linked_layout writable_executable_segment() {
    return {"all PT_LOAD FLAGS(7);", sec(".text", "*(.text)", "all") + ". = ALIGN(0x1000);\n" +
                                         sec(".data", "*(.data .data.late)", "all") + sec(".bss", "*(.bss)", "all")};
}

// Code and read-only data, then the data 6 MiB past the next 2 MiB boundary:
// its file bytes lie far below its place, and the image moves them upwards.
inline linked_layout gapped(uint64_t debug_bytes = 0) {
    return {"text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6);",
            sec(".text", "*(.text)", "text") + sec(".rodata", "*(.rodata)", "text") + at(0x800000) +
                sec(".data", "*(.data .data.late)", "data") + sec(".bss", "*(.bss)", "data"),
            debug_bytes};
}

// Code (ending on a page boundary) and read-only data; the data; then one
// writable and executable segment with the init code (.text.late), the init
// data (.data.late, two pages and more) from the page where the init code
// ends or from a page of its own, two small code sections and the
// zero-initialised data.
inline linked_layout init_segment(bool init_data_apart) {
    return {"text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); init PT_LOAD FLAGS(7);",
            sec(".text", "*(.text)", "text") + ". = ALIGN(0x1000);\n" + sec(".rodata", "*(.rodata)", "text") +
                at(0x200000) + sec(".data", "*(.data)", "data") + at(0x400000) +
                sec(".init.text", "*(.text.late)", "init") + (init_data_apart ? ". = ALIGN(0x1000);\n" : "") +
                sec(".init.data", "*(.data.late) . += 0x2000;", "init") +
                sec(".text.third", "*(.text.third)", "init") + sec(".text.fourth", "*(.text.fourth)", "init") +
                sec(".bss", "*(.bss)", "init")};
}

// A small zero-initialised section ahead of the data, in one segment.
inline linked_layout zero_initialised_before_data() {
    return {"text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6);",
            sec(".text", "*(.text)", "text") + sec(".rodata", "*(.rodata)", "text") + at(0x200000) +
                sec(".bss", "*(.bss)", "data") + sec(".data", "*(.data .data.late)", "data")};
}

struct command_output {
    int status = -1;
    std::string text;
};

inline command_output run_command(const std::string& command) {
    command_output r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.text.append(buffer, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Links the object with a script of the layout's program headers and
// sections (every other input section is discarded) in dir; returns the
// kernel ELF's bytes, or none with the linker's complaint in *error.
inline std::vector<uint8_t> link_kernel(const std::string& dir, const std::string& name,
                                        const linked_layout& layout, std::string* error) {
    const std::string cc = VARNU_TEST_CC;
    const std::string object = dir + "/linked_kernel.o";
    if (access(object.c_str(), R_OK) != 0) {
        std::ofstream(dir + "/linked_kernel.S") << linked_kernel_source;
        command_output r = run_command(cc + " -c " + dir + "/linked_kernel.S -o " + object);
        if (r.status != 0) {
            *error = r.text;
            return {};
        }
    }
    const std::string script = dir + "/" + name + ".ld", elf = dir + "/" + name + ".elf";
    std::string objects = object, debug_section;
    if (layout.debug_bytes) {
        // Bytes that do not compress, as debug information hardly does.
        const std::string fill = dir + "/" + name + ".debug.bin", source = dir + "/" + name + ".debug.S";
        std::vector<char> noise(layout.debug_bytes);
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (char& c : noise) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = (char)x;
        }
        std::ofstream(fill, std::ios::binary).write(noise.data(), (std::streamsize)noise.size());
        std::ofstream(source) << ".section .debug_fill, \"\", @progbits\n.incbin \"" << fill << "\"\n";
        command_output r = run_command(cc + " -c " + source + " -o " + dir + "/" + name + ".debug.o");
        std::remove(fill.c_str());
        std::remove(source.c_str());
        if (r.status != 0) {
            *error = r.text;
            return {};
        }
        objects += " " + dir + "/" + name + ".debug.o";
        debug_section = ".debug_fill 0 : { *(.debug_fill) }\n";
    }
    std::ofstream(script) << "ENTRY(start_phys)\n"
                             "KERNEL_VIRT = 0xffffffff81000000;\n"
                             "OFFSET = KERNEL_VIRT - 0x1000000;\n"
                             "start_phys = _start - OFFSET;\n"
                             "PHDRS { " << layout.phdrs << " }\n"
                             "SECTIONS {\n" << at(0) << layout.sections << debug_section
                          << "/DISCARD/ : { *(*) }\n}\n";
    command_output r = run_command(cc +
                                   " -nostdlib -static -no-pie -Wl,--no-dynamic-linker -Wl,--build-id=none"
                                   " -Wl,--emit-relocs -Wl,-z,max-page-size=0x200000 -Wl,-z,noexecstack"
                                   " -Wl,--no-warn-rwx-segments -Wl,-T," + script + " " + objects + " -o " + elf);
    if (r.status != 0) {
        *error = r.text;
        return {};
    }
    std::ifstream in(elf, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? (size_t)in.tellg() : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), (std::streamsize)bytes.size());
    std::remove(elf.c_str());
    std::remove(script.c_str());
    if (layout.debug_bytes) std::remove((dir + "/" + name + ".debug.o").c_str());
    return bytes;
}

// A directory of the test's own for the links, and its removal.
inline std::string make_linked_kernel_dir(const std::string& base) {
    std::string dir = base + "linked_kernels." + std::to_string(getpid());
    run_command("mkdir -p " + dir);
    return dir;
}
inline void remove_linked_kernel_dir(const std::string& dir) { run_command("rm -rf " + dir); }

}  // namespace varnu::fixture
