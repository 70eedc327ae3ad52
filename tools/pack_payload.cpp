// pack_payload: packs a kernel ELF into the boot image's payload.
//
//   pack_payload [--level N] --kernel KERNEL.elf --payload OUT.bin
//                [--asm OUT.S] [--words-header OUT.h]
//
// OUT.bin is the zstd frame with its 4-byte size trailer; OUT.S places it as
// `compressed_image` and defines the build words; OUT.h gives the words as
// macros. Exits with 1 and a message on stderr for a kernel the image could
// not load or relocate, 2 for bad usage or unwritable files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/payload_pack.h"

namespace {

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "pack_payload: %s\n"
                 "usage: pack_payload [--level N] --kernel KERNEL.elf --payload OUT.bin [--asm OUT.S] "
                 "[--words-header OUT.h]\n",
                 why);
    std::exit(2);
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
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
        else usage(("unknown argument " + arg).c_str());
    }
    if (kernel.empty() || payload.empty()) usage("--kernel and --payload are needed");

    std::vector<uint8_t> elf;
    if (!read_file(kernel, elf)) {
        std::fprintf(stderr, "pack_payload: cannot read %s\n", kernel.c_str());
        return 2;
    }
    try {
        varnu::pack::packed_payload packed = varnu::pack::pack_kernel(elf, level);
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
        return 1;
    }
    return 0;
}
