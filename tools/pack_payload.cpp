// pack_payload: packs a kernel ELF into the boot image's payload.
//
//   pack_payload [--level N] --kernel KERNEL.elf --payload OUT.bin
//                [--asm OUT.S] [--words-header OUT.h] [--remove-on-refusal FILE]...
//
// OUT.bin is the zstd frame with its 4-byte size trailer; OUT.S places it as
// `compressed_image` and defines the build words; OUT.h gives the words as
// macros. Warnings about the kernel go to stderr and change nothing else.
// Exits with 1 and a message on stderr for a kernel the image could not load
// or relocate, after removing the outputs and every FILE (what was made from
// an earlier kernel, such as its image); 2 for bad usage, or a kernel file
// it cannot read or outputs it cannot write, with the system's reason.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/payload_pack.h"

namespace {

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "pack_payload: %s\n"
                 "usage: pack_payload [--level N] --kernel KERNEL.elf --payload OUT.bin [--asm OUT.S] "
                 "[--words-header OUT.h] [--remove-on-refusal FILE]...\n",
                 why);
    std::exit(2);
}

// Reads the whole file; on failure returns the system's reason (a directory
// opens, and its first read says what it is).
bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& why) {
    errno = 0;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        why = std::strerror(errno);
        return false;
    }
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) out.insert(out.end(), buffer, buffer + n);
    bool good = !std::ferror(in);
    if (!good) why = std::strerror(errno ? errno : EIO);
    std::fclose(in);
    return good;
}

// Writes through a temporary name so that an interrupted build leaves no
// half-written output that looks up to date. Anything but a regular file (a
// pipe, /dev/stdout) is written in place, never replaced.
void write_file(const std::string& path, const void* data, size_t size) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    bool in_place = std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
    std::string target = in_place ? path : path + ".tmp";
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), (std::streamsize)size);
        if (!out.flush()) {
            std::fprintf(stderr, "pack_payload: cannot write %s\n", path.c_str());
            std::exit(2);
        }
    }
    if (!in_place && std::rename(target.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "pack_payload: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string kernel, payload, assembly, header;
    std::vector<std::string> stale;
    int level = varnu::pack::default_level;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--kernel") kernel = value();
        else if (arg == "--payload") payload = value();
        else if (arg == "--asm") assembly = value();
        else if (arg == "--words-header") header = value();
        else if (arg == "--level") level = std::atoi(value().c_str());
        else if (arg == "--remove-on-refusal") stale.push_back(value());
        else usage(("unknown argument " + arg).c_str());
    }
    if (kernel.empty() || payload.empty()) usage("--kernel and --payload are needed");

    std::vector<uint8_t> elf;
    std::string why;
    if (!read_file(kernel, elf, why)) {
        std::fprintf(stderr, "pack_payload: cannot read %s: %s\n", kernel.c_str(), why.c_str());
        return 2;
    }
    try {
        varnu::pack::packed_payload packed = varnu::pack::pack_kernel(elf, level);
        for (const std::string& warning : packed.layout.warnings)
            std::fprintf(stderr, "pack_payload: %s: warning: %s\n", kernel.c_str(), warning.c_str());
        write_file(payload, packed.payload.data(), packed.payload.size());
        if (!assembly.empty()) {
            // The assembler resolves .incbin from its own directory.
            std::string text = varnu::pack::payload_assembly(
                packed.words, std::filesystem::absolute(payload).string(), kernel);
            write_file(assembly, text.data(), text.size());
        }
        if (!header.empty()) {
            std::string text = varnu::pack::words_header(packed.words);
            write_file(header, text.data(), text.size());
        }
    } catch (const varnu::pack::pack_error& e) {
        std::fprintf(stderr, "pack_payload: %s: %s\n", kernel.c_str(), e.what());
        // What an earlier kernel left must not pass for this one's.
        stale.insert(stale.end(), {payload, assembly, header});
        for (const std::string& path : stale) {
            std::error_code ec;  // never a pipe or a device named as output
            if (!path.empty() && std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
        }
        return 1;
    }
    return 0;
}
