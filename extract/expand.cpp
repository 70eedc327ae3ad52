#include "extract/expand.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "extract/payload_words.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"
#include "runtime/unaligned.h"

namespace varnu {

namespace {

// The parts of the ELF64 header and program headers that the expansion reads.
constexpr uint32_t elf_magic = 0x464c457f;  // 7f 'E' 'L' 'F'
constexpr unsigned elf_header_size = 64;
constexpr unsigned elf_entry_offset = 0x18;
constexpr unsigned elf_phoff_offset = 0x20;
constexpr unsigned elf_phnum_offset = 0x38;
constexpr unsigned phdr_size = 56;
constexpr uint32_t pt_load = 1;

struct __attribute__((packed)) program_header {
    uint32_t type;
    uint32_t flags;
    uint64_t file_offset;
    uint64_t virt_addr;
    uint64_t phys_addr;
    uint64_t file_size;
    uint64_t mem_size;
    uint64_t align;
};
static_assert(sizeof(program_header) == phdr_size);
static_assert(__builtin_offsetof(program_header, phys_addr) == 0x18);
static_assert(__builtin_offsetof(program_header, align) == 0x30);

// A word of the relocation list names a field by the low 32 bits of its
// link-time virtual address; sign-extended, that is the whole address, since
// the kernel is linked into the top 2 GiB.
uint64_t relocation_place(uint64_t output, uint32_t word) {
    return output + (uint64_t)(int64_t)(int32_t)word - kernel_link_virt;
}

bool place_outside_kernel(uint64_t place, uint64_t output) {
    return place < output || place > output + reloc_limit_word;
}

void apply_relocations(uint64_t output, uint64_t delta) {
    const uint32_t* p = phys_ptr<uint32_t>(output + expanded_size_word - 4);
    for (; *p; --p) {
        uint64_t place = relocation_place(output, *p);
        if (place_outside_kernel(place, output)) fatal_halt("32-bit relocation outside of kernel!\n");
        auto field = phys_ptr<uint8_t>(place);
        uint32_t v = load_u32(field) + (uint32_t)delta;
        memcpy(field, &v, sizeof v);
    }
    for (--p; *p; --p) {
        uint64_t place = relocation_place(output, *p);
        if (place_outside_kernel(place, output)) fatal_halt("64-bit relocation outside of kernel!\n");
        auto field = phys_ptr<uint8_t>(place);
        uint64_t v = load_u64(field) + delta;
        memcpy(field, &v, sizeof v);
    }
}

}  // namespace

int zstd_status_to_message(int32_t status, expand_error_fn error_cb) {
    const char* message;
    switch (-status) {
    case ZSTD_error_memory_allocation:
        message = "ZSTD decompressor ran out of memory";
        break;
    case ZSTD_error_prefix_unknown:
        message = "Input is not in the ZSTD format (wrong magic bytes)";
        break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
        message = "ZSTD-compressed data is corrupt";
        break;
    default:
        message = "ZSTD-compressed data is probably corrupt";
        break;
    }
    error_cb(message);
    return -1;
}

// The library's error codes are part of its stable interface; the messages
// above depend on these values.
static_assert(ZSTD_error_memory_allocation == 64);
static_assert(ZSTD_error_prefix_unknown == 10);
static_assert(ZSTD_error_corruption_detected == 20);
static_assert(ZSTD_error_checksum_wrong == 22);
static_assert(ZSTD_error_dstSize_tooSmall == 70);

int64_t expand_payload_image(uint64_t output, uint64_t virt_base, expand_error_fn error_cb) {
    if (!bump_heap_start) heap_setup_default();

    size_t capacity = expanded_size_word ? expanded_size_word : ~uint64_t(0) - output;
    uint8_t* out = phys_ptr<uint8_t>(output);

    // The decompression: one frame, one shot, straight into the output.
    size_t workspace_size = ZSTD_estimateDCtxSize();
    void* workspace = heap_alloc((int32_t)workspace_size);
    if (!workspace) {
        error_cb("Out of memory while allocating zstd_dctx");
        return -1;
    }
    ZSTD_DCtx* zstd_dctx = ZSTD_initStaticDCtx(workspace, workspace_size);
    if (!zstd_dctx) {
        error_cb("Out of memory while allocating zstd_dctx");
        heap_release(workspace);
        return -1;
    }
    size_t result = ZSTD_findFrameCompressedSize(compressed_image_bytes(), compressed_len_word);
    if (!ZSTD_isError(result))
        result = ZSTD_decompressDCtx(zstd_dctx, out, capacity, compressed_image_bytes(), result);
    if (ZSTD_isError(result)) {
        zstd_status_to_message((int32_t)result, error_cb);
        heap_release(workspace);
        return -1;
    }
    heap_release(workspace);

    // The first segment's move may overwrite the ELF header and the program
    // headers in the buffer, so both are copied aside first.
    uint8_t ehdr[elf_header_size];
    memcpy(ehdr, out, sizeof ehdr);
    if (load_u32(ehdr) != elf_magic) fatal_halt("Kernel is not a valid ELF file");
    uint16_t phnum = load_u16(ehdr + elf_phnum_offset);
    auto phdrs = static_cast<program_header*>(heap_alloc((int32_t)(phnum * phdr_size)));
    if (!phdrs) fatal_halt("Failed to allocate space for phdrs");
    memcpy(phdrs, out + load_u64(ehdr + elf_phoff_offset), (size_t)phnum * phdr_size);

    for (unsigned i = 0; i < phnum; i++) {
        const program_header& ph = phdrs[i];
        if (ph.type != pt_load) continue;
        if (ph.align & (kernel_segment_align - 1)) fatal_halt("Alignment of LOAD segment isn't multiple of 2MB");
        memmove(out + (ph.phys_addr - kernel_link_phys), out + ph.file_offset, ph.file_size);
    }
    heap_release(phdrs);

    int64_t entry_offset = (int64_t)(load_u64(ehdr + elf_entry_offset) - kernel_link_phys);
    uint64_t delta = virt_base - kernel_link_phys;
    if (delta) apply_relocations(output, delta);
    return entry_offset;
}

}  // namespace varnu
