// pack_payload: packs a kernel ELF into the boot image's payload.
//
//   pack_payload [--level N] --kernel KERNEL.elf --payload OUT.bin
//                [--asm OUT.S] [--words-header OUT.h] [--remove-on-failure FILE]...
//
// OUT.bin is the zstd frame with its 4-byte size trailer; OUT.S places it as
// `compressed_image` and defines the build words; OUT.h gives the words as
// macros. Warnings about the kernel go to stderr and change nothing else.
// Every failure is one line "pack_payload: KERNEL: reason" on stderr: status
// 1 for a kernel the image could not load or relocate or a kernel file
// larger than it reads (4 GiB), 2 for bad usage, a kernel file it cannot
// read (not a regular file, or one that yields more bytes than its size),
// outputs it cannot write, or too little memory, with the system's reason
// where there is one. A failure removes the outputs and every FILE (what
// was made from an earlier kernel, such as its image), so that nothing
// stale passes for this kernel's.
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "tools/payload_pack.h"
#include "tools/regular_file.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "pack_payload: %s\n"
                 "usage: pack_payload [--level N] --kernel KERNEL.elf --payload OUT.bin [--asm OUT.S] "
                 "[--words-header OUT.h] [--remove-on-failure FILE]...\n",
                 why.c_str());
    std::exit(2);
}

// A failure that the system reports (a file it cannot read or write, too
// little memory): status 2.
struct system_error {
    std::string what;
};

[[noreturn]] void system_failure(const std::string& what, int error) {
    throw system_error{what + ": " + std::strerror(error)};
}

// Reads the whole kernel file: a regular file of at most max_kernel_file
// bytes, no more than its size says.
std::vector<uint8_t> read_kernel(const std::string& path) {
    try {
        return varnu::tools::read_regular_file(path, varnu::pack::max_kernel_file);
    } catch (const varnu::tools::unreadable_file& e) {
        throw system_error{e.what()};
    } catch (const varnu::tools::oversized_file& e) {
        throw varnu::pack::pack_error("a kernel file of " + std::to_string(e.size) + " bytes: the packer reads at most " +
                                      std::to_string(e.limit >> 30) + " GiB (" + std::to_string(e.limit) +
                                      " bytes), four times the kernel mapping area");
    }
}

// Writes through a temporary name so that an interrupted build leaves no
// half-written output that looks up to date. Anything but a regular file (a
// pipe, /dev/stdout) is written in place, never replaced.
void write_file(const std::string& path, const void* data, size_t size) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    bool in_place = std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
    std::string target = in_place ? path : path + ".tmp";
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) system_failure("cannot write " + path, errno);
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            if (!in_place) unlink(target.c_str());
            system_failure("cannot write " + path, error);
        }
        done += (size_t)n;
    }
    if (close(fd) != 0) {
        int error = errno;
        if (!in_place) unlink(target.c_str());
        system_failure("cannot write " + path, error);
    }
    if (!in_place && std::rename(target.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(target.c_str());
        system_failure("cannot write " + path, error);
    }
}

int parse_level(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long level = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno == ERANGE) usage("--level " + text + ": not a number");
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel())
        usage("--level " + text + ": zstd's levels run from " + std::to_string(ZSTD_minCLevel()) + " to " +
              std::to_string(ZSTD_maxCLevel()));
    return (int)level;
}

}  // namespace

int main(int argc, char** argv) {
    std::string kernel, payload, assembly, header;
    std::vector<std::string> stale;
    int level = varnu::pack::default_level;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--kernel") kernel = value();
        else if (arg == "--payload") payload = value();
        else if (arg == "--asm") assembly = value();
        else if (arg == "--words-header") header = value();
        else if (arg == "--level") level = parse_level(value());
        else if (arg == "--remove-on-failure") stale.push_back(value());
        else usage("unknown argument " + arg);
    }
    if (kernel.empty() || payload.empty()) usage("--kernel and --payload are needed");

    int status = 0;
    std::string why;
    try {
        std::vector<uint8_t> elf = read_kernel(kernel);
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
        return 0;
    } catch (const varnu::pack::pack_error& e) {
        status = 1;
        why = kernel + ": " + e.what();
    } catch (const system_error& e) {
        status = 2;
        why = e.what;
    } catch (const std::bad_alloc&) {
        status = 2;
        why = kernel + ": " + std::strerror(ENOMEM);
    } catch (const std::exception& e) {
        status = 2;
        why = kernel + ": " + e.what();
    }
    std::fprintf(stderr, "pack_payload: %s\n", why.c_str());
    // What an earlier kernel left must not pass for this one's.
    stale.insert(stale.end(), {payload, assembly, header});
    for (const std::string& path : stale) {
        std::error_code ec;  // never a pipe or a device named as output
        if (!path.empty() && std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
    }
    return status;
}
