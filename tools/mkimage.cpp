// varnu-mkimage: writes the finished image file from the linked
// protected-mode part (with its payload) and the 16-bit setup program.
//
//   varnu-mkimage --pm PM.elf --setup SETUP.elf -o IMAGE [--report]
//   varnu-mkimage --check IMAGE
//
// Problems go to stderr, one a line, with status 1; so does an input it
// cannot read (one that is not a regular file or is larger than an image
// can be), with the system's reason where there is one. Bad usage: status 2.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/image_writer.h"
#include "tools/regular_file.h"

using namespace varnu::tools;

// A regular file no larger than an image, read no further than its size.
static std::vector<uint8_t> read_file(const std::string& path) {
    try {
        return read_regular_file(path, max_image_file);
    } catch (const oversized_file& e) {
        throw std::runtime_error(path + ": " + std::to_string(e.size) + " bytes, more than an image can be (" +
                                 std::to_string(e.limit) + " bytes: its PE header gives each byte a 32-bit address)");
    }
}

static int usage() {
    std::cerr << "usage: varnu-mkimage --pm PM.elf --setup SETUP.elf -o IMAGE [--report]\n"
                 "       varnu-mkimage --check IMAGE\n";
    return 2;
}

int main(int argc, char** argv) {
    std::string pm_path, setup_path, out_path, check_path;
    bool report = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--pm") pm_path = value();
            else if (a == "--setup") setup_path = value();
            else if (a == "-o") out_path = value();
            else if (a == "--check") check_path = value();
            else if (a == "--report") report = true;
            else return usage();
        } catch (const std::exception& e) {
            std::cerr << "varnu-mkimage: " << e.what() << "\n";
            return 2;
        }
    }
    try {
        if (!check_path.empty()) {
            auto problems = check_image(read_file(check_path));
            for (auto& p : problems) std::cerr << check_path << ": " << p << "\n";
            return problems.empty() ? 0 : 1;
        }
        if (pm_path.empty() || setup_path.empty() || out_path.empty()) return usage();
        elf_file pm(read_file(pm_path));
        elf_file setup(read_file(setup_path));
        image_facts f;
        auto image = write_image(pm, read_setup(setup), &f);
        auto problems = check_image(image);
        for (auto& p : problems) std::cerr << "varnu-mkimage: " << p << "\n";
        if (!problems.empty()) return 1;
        std::string tmp = out_path + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.data()), (std::streamsize)image.size());
            if (!out) throw std::runtime_error("cannot write " + tmp);
        }
        if (std::rename(tmp.c_str(), out_path.c_str()) != 0) throw std::runtime_error("cannot rename to " + out_path);
        if (report) {
            std::printf("setup sectors          %u\n", f.setup_sectors);
            std::printf("protected-mode part    0x%x bytes at file offset 0x%x\n", f.pm_file_size, f.pm_offset);
            std::printf("payload                0x%x bytes at 0x%x (frame 0x%x, expands to 0x%x)\n", f.payload_length,
                        f.payload_offset, f.frame_length, f.expanded_size);
            std::printf("zstd in-place margin   0x%llx\n", (unsigned long long)f.zstd_margin);
            std::printf("image_copy_size        0x%x\n", f.image_copy_size);
            std::printf("zero_data_end          0x%x\n", f.zero_data_end);
            std::printf("table_area             0x%x\n", f.table_area);
            std::printf("image_mem_size         0x%x\n", f.image_mem_size);
            std::printf("kernel_min_span        0x%llx\n", (unsigned long long)f.kernel_min_span);
            std::printf("work_area_size         0x%x\n", f.work_area_size);
            std::printf("extended header        0x%x\n", f.extended_header_offset);
            std::printf("UEFI entry             0x%x\n", f.efi_entry);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "varnu-mkimage: " << e.what() << "\n";
        return 1;
    }
}
