// A small reader of little-endian ELF files for the host tools (ELF64, and
// ELF32 for the 16-bit setup program): the header, sections by name, program
// headers and the symbol table. Throws std::runtime_error with a readable
// message on malformed input.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnu::tools {

// One section header; name stays empty until parse has read every header and can reach the name
// table, and in ELF32 files the address-sized fields hold 32-bit values widened to 64 bits.
struct elf_section {
    std::string name;
    uint32_t type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t entsize;
};

// One program header, always in ELF64 field order: parse reorders ELF32 entries, whose flags come
// after the sizes, into this layout.
struct elf_segment {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

struct elf_symbol {
    std::string name;
    uint64_t value, size;
    uint16_t shndx;
    uint8_t info;
};

// All parsing happens in the constructor and every other member is const, so the vectors never
// change afterwards and pointers from section() stay valid while the object lives.
class elf_file {
public:
    // A malformed file throws from parse, so a constructed object always holds a fully parsed
    // file.
    explicit elf_file(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) { parse(); }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    bool is64() const { return is64_; }
    uint16_t type() const { return get<uint16_t>(0x10); }
    uint16_t machine() const { return get<uint16_t>(0x12); }
    uint64_t entry() const { return word(0x18); }
    const std::vector<elf_section>& sections() const { return sections_; }
    const std::vector<elf_segment>& segments() const { return segments_; }
    const std::vector<elf_symbol>& symbols() const { return symbols_; }

    const elf_section* section(const std::string& name) const {
        for (auto& s : sections_)
            if (s.name == name) return &s;
        return nullptr;
    }
    // Goes through by_name_, so with duplicate names the symbol first in table order wins, and an
    // empty name is never found.
    std::optional<uint64_t> symbol(const std::string& name) const {
        auto it = by_name_.find(name);
        if (it == by_name_.end()) return std::nullopt;
        return symbols_[it->second].value;
    }
    uint64_t require_symbol(const std::string& name) const {
        auto v = symbol(name);
        if (!v) throw std::runtime_error("symbol " + name + " is missing");
        return *v;
    }
    // The file bytes of a section (empty for NOBITS).
    std::vector<uint8_t> contents(const elf_section& s) const {
        if (s.type == 8) return {};
        check_range(s.offset, s.size, "section " + s.name);
        return {bytes_.begin() + s.offset, bytes_.begin() + s.offset + s.size};
    }

    // Copies through memcpy, so unaligned offsets are fine; the value comes out in host byte
    // order, which equals the file's order only on a little-endian host.
    template <typename T>
    T get(uint64_t offset) const {
        check_range(offset, sizeof(T), "field");
        T v;
        std::memcpy(&v, bytes_.data() + offset, sizeof v);
        return v;
    }

private:
    // Compares size with the room left after offset instead of summing them, so nothing wraps:
    // offset 16 with size 0xfffffffffffffff8 throws instead of passing as the sum 8.
    void check_range(uint64_t offset, uint64_t size, const std::string& what) const {
        if (offset > bytes_.size() || size > bytes_.size() - offset)
            throw std::runtime_error(what + " lies outside the file");
    }

    // An address-sized field: 8 bytes in ELF64, 4 in ELF32.
    uint64_t word(uint64_t offset) const { return is64_ ? get<uint64_t>(offset) : get<uint32_t>(offset); }

    // The class byte must set is64_ before any word read, and every section header must be read
    // before names resolve, because the name table is itself one of those sections.
    void parse() {
        if (bytes_.size() < 52 || std::memcmp(bytes_.data(), "\x7f" "ELF", 4) != 0)
            throw std::runtime_error("not an ELF file");
        // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the data encoding, 1 meaning
        // little-endian.
        if ((bytes_[4] != 1 && bytes_[4] != 2) || bytes_[5] != 1) throw std::runtime_error("not a little-endian ELF file");
        is64_ = bytes_[4] == 2;
        const unsigned w = is64_ ? 8 : 4;
        // Fields after e_entry shift with the word size: h is 0x20 and f 0x34 for ELF64, 0x1c and
        // 0x28 for ELF32.
        const uint64_t h = 0x18 + w;  // e_phoff
        uint64_t phoff = word(h), shoff = word(h + w);
        const uint64_t f = h + 2 * w + 4;  // e_ehsize
        uint16_t phentsize = get<uint16_t>(f + 2), phnum = get<uint16_t>(f + 4);
        uint16_t shentsize = get<uint16_t>(f + 6), shnum = get<uint16_t>(f + 8), shstrndx = get<uint16_t>(f + 10);
        // The entry size is checked only when there are program headers, so a file without any may
        // carry any value there.
        if (phnum && phentsize != (is64_ ? 56 : 32)) throw std::runtime_error("unexpected program header size");
        for (unsigned i = 0; i < phnum; i++) {
            uint64_t p = phoff + (uint64_t)phentsize * i;
            // ELF64 stores p_flags at 4, right after p_type, but ELF32 at 24 after the sizes; the
            // initialiser follows the struct's order, so the ELF32 branch reads offset 24 second.
            if (is64_)
                segments_.push_back({get<uint32_t>(p), get<uint32_t>(p + 4), get<uint64_t>(p + 8), get<uint64_t>(p + 16),
                                     get<uint64_t>(p + 24), get<uint64_t>(p + 32), get<uint64_t>(p + 40),
                                     get<uint64_t>(p + 48)});
            else
                segments_.push_back({get<uint32_t>(p), get<uint32_t>(p + 24), get<uint32_t>(p + 4), get<uint32_t>(p + 8),
                                     get<uint32_t>(p + 12), get<uint32_t>(p + 16), get<uint32_t>(p + 20),
                                     get<uint32_t>(p + 28)});
        }
        if (!shnum) return;
        if (shentsize != (is64_ ? 64 : 40)) throw std::runtime_error("unexpected section header size");
        for (unsigned i = 0; i < shnum; i++) {
            uint64_t p = shoff + (uint64_t)shentsize * i;
            sections_.push_back({"", get<uint32_t>(p + 4), word(p + 8), word(p + 8 + w), word(p + 8 + 2 * w),
                                 word(p + 8 + 3 * w), get<uint32_t>(p + 8 + 4 * w), get<uint32_t>(p + 12 + 4 * w),
                                 word(p + 16 + 5 * w)});
            name_offsets_.push_back(get<uint32_t>(p));
        }
        if (shstrndx >= sections_.size()) throw std::runtime_error("bad section name table index");
        for (size_t i = 0; i < sections_.size(); i++) sections_[i].name = string_at(sections_[shstrndx], name_offsets_[i]);
        const unsigned symsize = is64_ ? 24 : 16;
        for (auto& s : sections_) {
            if (s.type != 2) continue;  // SHT_SYMTAB
            if (s.link >= sections_.size()) throw std::runtime_error("bad symbol string table index");
            const elf_section& strtab = sections_[s.link];
            // The loop bound skips a trailing partial entry, and each get still checks its bytes
            // lie in the file, so a table placed past the end throws.
            for (uint64_t p = s.offset; p + symsize <= s.offset + s.size; p += symsize) {
                elf_symbol sym = is64_ ? elf_symbol{string_at(strtab, get<uint32_t>(p)), get<uint64_t>(p + 8),
                                                    get<uint64_t>(p + 16), get<uint16_t>(p + 6), get<uint8_t>(p + 4)}
                                       : elf_symbol{string_at(strtab, get<uint32_t>(p)), get<uint32_t>(p + 4),
                                                    get<uint32_t>(p + 8), get<uint16_t>(p + 14), get<uint8_t>(p + 12)};
                // Only the first symbol of each non-empty name is indexed; later duplicates remain
                // in symbols_ but symbol() never reaches them.
                if (!sym.name.empty() && !by_name_.count(sym.name)) by_name_[sym.name] = symbols_.size();
                symbols_.push_back(sym);
            }
        }
    }

    // Offsets at or past the table's size throw; strnlen stops at the table's end, so a last
    // string without a terminator is cut there rather than read beyond.
    std::string string_at(const elf_section& table, uint32_t offset) const {
        if (offset >= table.size) throw std::runtime_error("bad string offset");
        check_range(table.offset, table.size, "string table");
        const char* base = reinterpret_cast<const char*>(bytes_.data() + table.offset);
        return std::string(base + offset, strnlen(base + offset, table.size - offset));
    }

    std::vector<uint8_t> bytes_;
    // Set by parse from the class byte before its first word read.
    bool is64_ = true;
    std::vector<elf_section> sections_;
    std::vector<uint32_t> name_offsets_;
    std::vector<elf_segment> segments_;
    std::vector<elf_symbol> symbols_;
    std::map<std::string, size_t> by_name_;
};

}  // namespace varnu::tools
