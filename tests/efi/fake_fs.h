// A fake Simple File System volume with files in host memory, a fake Load
// File 2 initrd provider and a fake Device Path From Text protocol.
#pragma once
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi_protocols.h"

namespace varnu::fake {

struct volume;

struct file_handle {
    efi_file_protocol proto{};  // first: the protocol pointer is the handle
    volume* owner;
    std::u16string name;
    const std::vector<uint8_t>* data = nullptr;  // null: the root directory
    uint64_t position = 0;
};

struct volume {
    efi_simple_file_system_protocol proto{};  // first
    std::map<std::u16string, std::vector<uint8_t>> files;
    std::vector<std::unique_ptr<file_handle>> handles;
    int open = 0;             // handles not yet closed
    std::vector<uint64_t> reads;  // sizes asked of Read
    uint64_t read_limit = ~0ull;  // most bytes one Read hands out
    efi_status open_volume_status = EFI_SUCCESS;
    int fail_read_call = 0;   // 1-based Read call that fails
    std::vector<std::u16string> opened;  // names asked of Open
    std::u16string info_name;  // the name GetInfo reports, when not empty
    const std::vector<uint8_t>* any_name = nullptr;  // when set, every name opens this file

    static volume* of(efi_simple_file_system_protocol* p) { return reinterpret_cast<volume*>(p); }
    static file_handle* of(efi_file_protocol* p) { return reinterpret_cast<file_handle*>(p); }

    file_handle* new_handle(std::u16string name, const std::vector<uint8_t>* data) {
        auto h = std::make_unique<file_handle>();
        h->owner = this;
        h->name = std::move(name);
        h->data = data;
        h->proto.Open = file_open;
        h->proto.Close = file_close;
        h->proto.Read = file_read;
        h->proto.GetInfo = file_info;
        handles.push_back(std::move(h));
        open++;
        return handles.back().get();
    }
    static EFIAPI efi_status open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
        volume* v = of(self);
        if (v->open_volume_status != EFI_SUCCESS) return v->open_volume_status;
        *root = &v->new_handle(u"\\", nullptr)->proto;
        return EFI_SUCCESS;
    }
    static EFIAPI efi_status file_open(efi_file_protocol* self, efi_file_protocol** out, const efi_char16* name,
                                       uint64_t mode, uint64_t) {
        volume* v = of(self)->owner;
        std::u16string n(reinterpret_cast<const char16_t*>(name));
        v->opened.push_back(n);
        if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
        if (v->any_name) {
            *out = &v->new_handle(n, v->any_name)->proto;
            return EFI_SUCCESS;
        }
        auto it = v->files.find(n);
        if (it == v->files.end()) return EFI_NOT_FOUND;
        *out = &v->new_handle(n, &it->second)->proto;
        return EFI_SUCCESS;
    }
    static EFIAPI efi_status file_close(efi_file_protocol* self) {
        of(self)->owner->open--;
        return EFI_SUCCESS;
    }
    static EFIAPI efi_status file_read(efi_file_protocol* self, uint64_t* size, void* buffer) {
        file_handle* h = of(self);
        volume* v = h->owner;
        v->reads.push_back(*size);
        if ((int)v->reads.size() == v->fail_read_call) return EFI_DEVICE_ERROR;
        uint64_t n = std::min({*size, h->data->size() - h->position, v->read_limit});
        std::memcpy(buffer, h->data->data() + h->position, n);
        h->position += n;
        *size = n;
        return EFI_SUCCESS;
    }
    static EFIAPI efi_status file_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer) {
        file_handle* h = of(self);
        if (std::memcmp(type, &EFI_FILE_INFO_ID, sizeof *type)) return EFI_UNSUPPORTED;
        const std::u16string& name = h->owner->info_name.empty() ? h->name : h->owner->info_name;
        uint64_t need = sizeof(efi_file_info_header) + (name.size() + 1) * 2;
        if (*size < need) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        auto* info = static_cast<efi_file_info_header*>(buffer);
        std::memset(info, 0, need);
        info->Size = need;
        info->FileSize = h->data->size();
        std::memcpy(info + 1, name.c_str(), (name.size() + 1) * 2);
        *size = need;
        return EFI_SUCCESS;
    }
    volume() { proto.OpenVolume = open_volume; }
};

struct load_file2 {
    efi_load_file2_protocol proto{};  // first
    std::vector<uint8_t> data;
    efi_status first_answer = EFI_BUFFER_TOO_SMALL;
    efi_status second_answer = EFI_SUCCESS;
    int calls = 0;
    static EFIAPI efi_status load(efi_load_file2_protocol* self, efi_device_path*, bool boot_policy, uint64_t* size,
                                  void* buffer) {
        auto* l = reinterpret_cast<load_file2*>(self);
        l->calls++;
        if (boot_policy) return EFI_UNSUPPORTED;
        if (!buffer) {
            *size = l->data.size();
            return l->first_answer;
        }
        if (l->second_answer != EFI_SUCCESS) return l->second_answer;
        if (*size < l->data.size()) return EFI_BUFFER_TOO_SMALL;
        if (!l->data.empty()) std::memcpy(buffer, l->data.data(), l->data.size());
        *size = l->data.size();
        return EFI_SUCCESS;
    }
    load_file2() { proto.LoadFile = load; }
};

// Converts a text into a device path: a text "dev:NAME" becomes a hardware
// node (type 1, subtype 1, 8 bytes, the device number in its data) followed
// by a media file-path node with NAME; any other text becomes a file-path
// node alone; the text "odd:" gives a hardware node followed by another
// hardware node. Firmware may expand a short text (a mapping, an alias)
// into a longer path, whose nodes are as long as the path needs: a text
// listed in aliases() converts as the text it stands for.
struct path_from_text {
    efi_device_path_from_text_protocol proto{};  // first
    static std::vector<std::vector<uint8_t>>& paths() {
        static std::vector<std::vector<uint8_t>> p;
        return p;
    }
    static std::map<std::u16string, std::u16string>& aliases() {
        static std::map<std::u16string, std::u16string> a;
        return a;
    }
    static void node(std::vector<uint8_t>& out, uint8_t type, uint8_t subtype, const void* data, size_t n) {
        uint16_t len = (uint16_t)(4 + n);
        out.push_back(type);
        out.push_back(subtype);
        out.push_back((uint8_t)len);
        out.push_back((uint8_t)(len >> 8));
        out.insert(out.end(), (const uint8_t*)data, (const uint8_t*)data + n);
    }
    static EFIAPI efi_device_path* convert(const efi_char16* text) {
        std::u16string t(reinterpret_cast<const char16_t*>(text));
        if (auto it = aliases().find(t); it != aliases().end()) t = it->second;
        std::vector<uint8_t> p;
        uint32_t dev = 7;
        if (t.rfind(u"dev:", 0) == 0) {
            node(p, 1, 1, &dev, 4);
            std::u16string name = t.substr(4);
            node(p, 4, 4, name.c_str(), (name.size() + 1) * 2);
        } else if (t == u"odd:") {
            node(p, 1, 1, &dev, 4);
            node(p, 1, 2, &dev, 4);
        } else {
            node(p, 4, 4, t.c_str(), (t.size() + 1) * 2);
        }
        node(p, 0x7f, 0xff, nullptr, 0);
        paths().push_back(std::move(p));
        return reinterpret_cast<efi_device_path*>(paths().back().data());
    }
    path_from_text() { proto.ConvertTextToDevicePath = convert; }
    ~path_from_text() { aliases().clear(); }
};

}  // namespace varnu::fake
