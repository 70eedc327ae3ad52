// Small hand-made kernels and zstd frames for the expansion tests: an ELF
// header with program headers and segment bytes, the relocation list after
// it, wrapped in a zstd frame of raw blocks (with the content checksum), so
// every byte of the payload is under the test's control.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" unsigned long long ZSTD_XXH64(const void* input, size_t length, unsigned long long seed);

namespace varnu::fixture {

struct segment {
    uint32_t type = 1;
    uint64_t file_offset = 0;
    uint64_t phys = 0x1000000;
    uint64_t file_size = 0;
    uint64_t align = 0x200000;
};

struct kernel_image {
    uint64_t entry = 0x1000000;
    uint32_t magic = 0x464c457f;
    std::vector<segment> segments;
    std::vector<uint8_t> file = std::vector<uint8_t>(0x2000, 0);  // the ELF file bytes
    std::vector<uint32_t> relocs64, relocs32;

    template <typename T>
    void put(uint64_t offset, T v) {
        if (file.size() < offset + sizeof v) file.resize(offset + sizeof v);
        std::memcpy(file.data() + offset, &v, sizeof v);
    }

    // The uncompressed data: the ELF file, a zero word, the 64-bit list, a
    // zero word, the 32-bit list.
    std::vector<uint8_t> data() {
        put<uint32_t>(0, magic);
        put<uint64_t>(0x18, entry);
        put<uint64_t>(0x20, 64);
        put<uint16_t>(0x36, 56);
        put<uint16_t>(0x38, (uint16_t)segments.size());
        for (size_t i = 0; i < segments.size(); i++) {
            uint64_t p = 64 + 56 * i;
            put<uint32_t>(p, segments[i].type);
            put<uint64_t>(p + 0x08, segments[i].file_offset);
            put<uint64_t>(p + 0x18, segments[i].phys);
            put<uint64_t>(p + 0x20, segments[i].file_size);
            put<uint64_t>(p + 0x30, segments[i].align);
        }
        std::vector<uint8_t> out = file;
        auto word = [&](uint32_t w) { out.insert(out.end(), (uint8_t*)&w, (uint8_t*)&w + 4); };
        word(0);
        for (uint32_t w : relocs64) word(w);
        word(0);
        for (uint32_t w : relocs32) word(w);
        return out;
    }
};

// A zstd frame of raw blocks: magic, descriptor 0x04 (checksum, no content
// size), window descriptor 0x88 (128 MiB), blocks, checksum; then the 4-byte
// size trailer.
inline std::vector<uint8_t> raw_zstd_payload(const std::vector<uint8_t>& content, bool break_checksum = false,
                                             uint32_t magic = 0xfd2fb528) {
    std::vector<uint8_t> f;
    auto bytes = [&](const void* p, size_t n) { f.insert(f.end(), (const uint8_t*)p, (const uint8_t*)p + n); };
    bytes(&magic, 4);
    f.push_back(0x04);
    f.push_back(0x88);
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(content.size() - pos, 128 * 1024);
        uint32_t last = pos + n == content.size();
        uint32_t header = last | (0u << 1) | (uint32_t)(n << 3);
        bytes(&header, 3);
        bytes(content.data() + pos, n);
        pos += n;
    } while (pos < content.size());
    uint32_t sum = (uint32_t)ZSTD_XXH64(content.data(), content.size(), 0);
    if (break_checksum) sum ^= 1;
    bytes(&sum, 4);
    uint32_t size = (uint32_t)content.size();
    bytes(&size, 4);
    return f;
}

}  // namespace varnu::fixture
