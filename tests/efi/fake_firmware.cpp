/*
 * Implements a fake UEFI firmware for host tests. Free functions with the firmware calling
 * convention are stored in the system, boot-services, runtime and console tables, and each
 * forwards to the firmware object that install() made current. Most services first pass through
 * enter(), which logs the call by name, counts calls made after ExitBootServices as violations,
 * and returns any scripted failure status before doing any work. Page services keep a sorted
 * descriptor list: an allocation carves its range out of conventional memory and bumps the map
 * key, and a free carves it back and merges neighbours. Pool, protocol, configuration table and
 * variable services work over host containers, and Exit throws efi_exited instead of returning.
 */
#include "efi/fake_firmware.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "efi/system_table.h"
#include "runtime/phys.h"

namespace varnu::fake {

namespace {

// The firmware that install() set. the_firmware() throws while this is null, and the destructor
// clears it only if it still points at the object being destroyed.
firmware* current = nullptr;

// Uses the GUID's raw bytes as a string so it can be part of an ordered map key; two GUIDs give
// the same key exactly when guid_eq would match them.
std::string guid_key(const efi_guid& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

bool guid_eq(const efi_guid& a, const efi_guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Counts UTF-16 units up to the terminating zero, so the text must be non-null and
// zero-terminated.
size_t u16_length(const efi_char16* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

// ---- the firmware's calling convention, forwarded to the current fake ----
#define FW the_firmware()

// Appends the text without its terminator and records its unit count, so a test can check both the
// joined console and each separate write; u"ok\r\n" adds 4 units and pushes 4.
EFIAPI efi_status fw_output_string(efi_simple_text_output_protocol*, const efi_char16* text) {
    efi_status st;
    if (FW.enter("OutputString", &st)) return st;
    size_t n = u16_length(text);
    FW.console.append(reinterpret_cast<const char16_t*>(text), n);
    FW.output_lengths.push_back(n);
    return EFI_SUCCESS;
}

// Queued keys come out first in, first out; an empty queue answers EFI_NOT_READY and leaves *key
// untouched, like a console with no keystroke pending.
EFIAPI efi_status fw_read_key(efi_simple_text_input_protocol*, efi_input_key* key) {
    efi_status st;
    if (FW.enter("ReadKeyStroke", &st)) return st;
    if (FW.keys.empty()) return EFI_NOT_READY;
    *key = FW.keys.front();
    FW.keys.erase(FW.keys.begin());
    return EFI_SUCCESS;
}

// Thunks like this one forward straight to a member function, which runs enter() itself.
EFIAPI efi_status fw_allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, efi_physical_address* memory) {
    return FW.allocate_pages(type, memory_type, pages, memory);
}
EFIAPI efi_status fw_free_pages(efi_physical_address memory, uint64_t pages) { return FW.free_pages(memory, pages); }
EFIAPI efi_status fw_get_memory_map(uint64_t* size, efi_memory_descriptor* map, uint64_t* key, uint64_t* desc_size,
                                    uint32_t* desc_version) {
    return FW.get_memory_map(size, map, key, desc_size, desc_version);
}
EFIAPI efi_status fw_allocate_pool(uint32_t type, uint64_t size, void** buffer) {
    return FW.allocate_pool(type, size, buffer);
}
EFIAPI efi_status fw_free_pool(void* buffer) { return FW.free_pool(buffer); }

// Every event is the address of the same static token, so events can't be told apart; only
// events_open changes, and CloseEvent decrements it, letting a test check that each created event
// was closed.
EFIAPI efi_status fw_create_event(uint32_t type, efi_tpl, void*, void*, efi_event* event) {
    efi_status st;
    if (FW.enter("CreateEvent", &st)) return st;
    static int token;
    *event = &token;
    FW.events_open++;
    return EFI_SUCCESS;
}
// Only the trigger is recorded; the timer never fires by itself, and WaitForEvent answers
// wait_index instead.
EFIAPI efi_status fw_set_timer(efi_event, uint32_t type, uint64_t trigger) {
    efi_status st;
    if (FW.enter("SetTimer", &st)) return st;
    FW.timers_set.push_back(trigger);
    return EFI_SUCCESS;
}
// Does not block: it reports wait_index whatever count and events hold, so the test chooses which
// event appears to have fired.
EFIAPI efi_status fw_wait_for_event(uint64_t count, efi_event* events, uint64_t* index) {
    efi_status st;
    if (FW.enter("WaitForEvent", &st)) return st;
    *index = FW.wait_index;
    return EFI_SUCCESS;
}
EFIAPI efi_status fw_close_event(efi_event) {
    efi_status st;
    if (FW.enter("CloseEvent", &st)) return st;
    FW.events_open--;
    return EFI_SUCCESS;
}
EFIAPI efi_status fw_handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
    return FW.handle_protocol(handle, guid, interface);
}
// With no locate_device_path callback set, the lookup answers EFI_NOT_FOUND; otherwise the
// callback decides, but only after the scripted-failure check.
EFIAPI efi_status fw_locate_device_path(const efi_guid* guid, efi_device_path** path, efi_handle* device) {
    efi_status st;
    if (FW.enter("LocateDevicePath", &st)) return st;
    if (!FW.locate_device_path) return EFI_NOT_FOUND;
    return FW.locate_device_path(guid, path, device);
}
EFIAPI efi_status fw_install_table(const efi_guid* guid, void* table) { return FW.install_table(guid, table); }
// Logs the call directly instead of through enter(), so Exit cannot be scripted to fail and never
// counts as a violation; it then throws efi_exited with the status so a test can catch the image's
// exit.
EFIAPI efi_status fw_exit(efi_handle, efi_status status, uint64_t, efi_char16*) {
    FW.calls.push_back("Exit");
    FW.exit_statuses.push_back(status);
    throw efi_exited{status};
}
EFIAPI efi_status fw_exit_boot_services(efi_handle image, uint64_t key) { return FW.exit_boot_services(image, key); }
EFIAPI efi_status fw_stall(uint64_t us) {
    efi_status st;
    if (FW.enter("Stall", &st)) return st;
    FW.stalls.push_back(us);
    return EFI_SUCCESS;
}
EFIAPI efi_status fw_disconnect(efi_handle controller, efi_handle driver, efi_handle) {
    efi_status st;
    if (FW.enter("DisconnectController", &st)) return st;
    FW.disconnects.push_back({controller, driver});
    return EFI_SUCCESS;
}
EFIAPI efi_status fw_locate_handle_buffer(uint32_t search, const efi_guid* guid, void*, uint64_t* count,
                                          efi_handle** buffer) {
    return FW.locate_handle_buffer(search, guid, count, buffer);
}
EFIAPI efi_status fw_locate_protocol(const efi_guid* guid, void*, void** interface) {
    return FW.locate_protocol(guid, interface);
}
EFIAPI efi_status fw_get_variable(const efi_char16* name, const efi_guid* guid, uint32_t* attributes,
                                  uint64_t* size, void* data) {
    return FW.get_variable(name, guid, attributes, size, data);
}
EFIAPI efi_status fw_set_variable(const efi_char16* name, const efi_guid* guid, uint32_t attributes, uint64_t size,
                                  const void* data) {
    return FW.set_variable_service(name, guid, attributes, size, data);
}

#undef FW

}  // namespace

// Throws logic_error rather than dereferencing null when a service runs before install() or after
// the installed firmware is destroyed.
firmware& the_firmware() {
    if (!current) throw std::logic_error("no fake firmware installed");
    return *current;
}

// The image handle is the first handle created. ConIn set here is overwritten by install() from
// has_con_in, and WaitForKey gets a static token's address so it is non-null.
firmware::firmware() {
    image_handle = new_handle();
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.Hdr.Revision = 0x20046;
    st.Hdr.HeaderSize = sizeof st;
    st.ConOut = &con_out;
    st.ConIn = &con_in;
    st.BootServices = &bs;
    st.RuntimeServices = &rt;
    con_out.OutputString = fw_output_string;
    con_in.ReadKeyStroke = fw_read_key;
    static int wait_for_key_token;
    con_in.WaitForKey = &wait_for_key_token;
    bs.AllocatePages = fw_allocate_pages;
    bs.FreePages = fw_free_pages;
    bs.GetMemoryMap = fw_get_memory_map;
    bs.AllocatePool = fw_allocate_pool;
    bs.FreePool = fw_free_pool;
    bs.CreateEvent = fw_create_event;
    bs.SetTimer = fw_set_timer;
    bs.WaitForEvent = fw_wait_for_event;
    bs.CloseEvent = fw_close_event;
    bs.HandleProtocol = fw_handle_protocol;
    bs.LocateDevicePath = fw_locate_device_path;
    bs.InstallConfigurationTable = fw_install_table;
    bs.Exit = fw_exit;
    bs.ExitBootServices = fw_exit_boot_services;
    bs.Stall = fw_stall;
    bs.DisconnectController = fw_disconnect;
    bs.LocateHandleBuffer = fw_locate_handle_buffer;
    bs.LocateProtocol = fw_locate_protocol;
    rt.GetVariable = fw_get_variable;
    rt.SetVariable = fw_set_variable;
}

// Mappings are dropped before the pool blocks they cover are deleted. Blocks still live, including
// handle buffers from LocateHandleBuffer, are freed here.
firmware::~firmware() {
    pool_mapped.clear();
    for (auto& [p, b] : pool) delete[] static_cast<uint8_t*>(p);
    if (current == this) {
        current = nullptr;
        efi_st_ref = nullptr;
    }
}

// Copies fields tests may change after construction (vendor, has_con_in, tables) into the system
// table, so call it after such changes; the vendor pointer goes stale if vendor is later
// reassigned.
void firmware::install() {
    current = this;
    st.FirmwareVendor = reinterpret_cast<efi_char16*>(vendor.data());
    st.ConIn = has_con_in ? &con_in : nullptr;
    st.ConfigurationTable = tables.data();
    st.NumberOfTableEntries = tables.size();
    efi_st_ref = &st;
}

// Scripts are searched in the order added, and the first one that matches wins in enter().
void firmware::fail(const std::string& service, int n, efi_status status) { failures_.push_back({service, n, status}); }

int firmware::count(const std::string& service) const { return (int)std::count(calls.begin(), calls.end(), service); }

// The call is logged before counting, so n is 1-based and includes this call: with fail("Stall",
// 2, s) the first Stall returns false and the second sets *status to s, while n 0 matches every
// call. A scripted failure is still logged and can still count as a violation.
bool firmware::enter(const char* service, efi_status* status) {
    calls.push_back(service);
    std::string name(service);
    // GetMemoryMap and ExitBootServices stay allowed because a loader may call them again while
    // retrying the exit with a fresh map key.
    if (boot_services_ended && name != "GetMemoryMap" && name != "ExitBootServices") violations++;
    int n = count(name);
    for (auto& f : failures_)
        if (f.service == name && (f.n == 0 || f.n == n)) {
            *status = f.status;
            return true;
        }
    return false;
}

// Narrows each unit to one byte; units at or above 0x100 become '?', so text outside Latin-1 shows
// as question marks.
std::string firmware::console_text() const {
    std::string s;
    for (char16_t c : console) s.push_back(c < 0x100 ? (char)c : '?');
    return s;
}

// ---- memory map and pages ----

void firmware::add_memory(uint64_t start, uint64_t bytes, uint32_t type, uint64_t attribute) {
    // The size is truncated to whole pages, so 0x1800 bytes gives one 4096-byte page. The re-sort
    // and key bump mean a key read before a test adds memory no longer matches in
    // ExitBootServices.
    efi_memory_descriptor d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = bytes / EFI_PAGE_SIZE;
    d.Attribute = attribute;
    map.push_back(d);
    std::sort(map.begin(), map.end(),
              [](const auto& a, const auto& b) { return a.PhysicalStart < b.PhysicalStart; });
    map_key++;
}

// Half-open range test; comparing address - start against the length avoids overflowing start plus
// length.
const efi_memory_descriptor* firmware::descriptor_at(uint64_t address) const {
    for (auto& d : map)
        if (address >= d.PhysicalStart && address - d.PhysicalStart < d.NumberOfPages * EFI_PAGE_SIZE) return &d;
    return nullptr;
}

// Meaningful only for addresses backed by simulated memory, such as the windows allocate_pages
// creates.
uint8_t* firmware::page_host(uint64_t address) { return static_cast<uint8_t*>(phys_to_virt(address)); }

// Replaces the one descriptor that wholly holds [start, start+bytes) with a head, a middle of the
// new type and a tail. Head and tail keep the old type and attribute, and inserting them at the
// same index keeps the map sorted. Example: 16 pages at 0x100000 carved at 0x104000 for 0x2000
// bytes gives 4 pages at 0x100000, 2 at 0x104000 and 10 at 0x106000. A range spanning two
// descriptors throws.
void firmware::carve(uint64_t start, uint64_t bytes, uint32_t type) {
    for (size_t i = 0; i < map.size(); i++) {
        // A copy, because the erase below would invalidate a reference into map.
        efi_memory_descriptor d = map[i];
        uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        if (start < d.PhysicalStart || start + bytes > end) continue;
        std::vector<efi_memory_descriptor> parts;
        if (start > d.PhysicalStart) {
            efi_memory_descriptor head = d;
            head.NumberOfPages = (start - d.PhysicalStart) / EFI_PAGE_SIZE;
            parts.push_back(head);
        }
        efi_memory_descriptor mid = d;
        mid.Type = type;
        mid.PhysicalStart = start;
        mid.NumberOfPages = bytes / EFI_PAGE_SIZE;
        parts.push_back(mid);
        if (start + bytes < end) {
            efi_memory_descriptor tail = d;
            tail.PhysicalStart = start + bytes;
            tail.NumberOfPages = (end - start - bytes) / EFI_PAGE_SIZE;
            parts.push_back(tail);
        }
        map.erase(map.begin() + i);
        map.insert(map.begin() + i, parts.begin(), parts.end());
        return;
    }
    throw std::logic_error("carve outside the map");
}

// Returns the range as conventional memory and merges it with conventional neighbours, so freeing
// a fresh allocation restores the original descriptor when its attributes match.
void firmware::release(uint64_t start, uint64_t bytes) {
    carve(start, bytes, EfiConventionalMemory);
    coalesce();
}

// Merges only touching conventional descriptors with equal attributes. i does not advance after a
// merge, so a third neighbour folds into the same descriptor.
void firmware::coalesce() {
    for (size_t i = 1; i < map.size();) {
        auto& a = map[i - 1];
        auto& b = map[i];
        if (a.Type == b.Type && a.Type == EfiConventionalMemory && a.Attribute == b.Attribute &&
            a.PhysicalStart + a.NumberOfPages * EFI_PAGE_SIZE == b.PhysicalStart) {
            a.NumberOfPages += b.NumberOfPages;
            map.erase(map.begin() + i);
        } else {
            i++;
        }
    }
}

efi_status firmware::allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, efi_physical_address* memory) {
    efi_status st;
    if (enter("AllocatePages", &st)) return st;
    // Nothing to carve: the answer is an address that holds no page.
    if (!pages) {
        // Reports the end of the highest descriptor, or 0 with an empty map; AllocateAddress keeps
        // the caller's address, and neither the map nor its key changes.
        if (type != AllocateAddress) *memory = map.empty() ? 0 : map.back().PhysicalStart + map.back().NumberOfPages * EFI_PAGE_SIZE;
        return EFI_SUCCESS;
    }
    uint64_t bytes = pages * EFI_PAGE_SIZE;
    uint64_t start = 0;
    bool found = false;
    if (type == AllocateAddress) {
        start = *memory;
        // The address must be page aligned, and the whole range must lie inside one conventional
        // descriptor, else EFI_NOT_FOUND.
        if (start % EFI_PAGE_SIZE) return EFI_INVALID_PARAMETER;
        const efi_memory_descriptor* d = descriptor_at(start);
        if (!d || d->Type != EfiConventionalMemory ||
            start + bytes > d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE)
            return EFI_NOT_FOUND;
        found = true;
    } else {
        // Walks descriptors from the highest address down and takes the top of the first
        // conventional one that fits.
        uint64_t max = type == AllocateMaxAddress ? *memory : ~0ull;
        for (auto it = map.rbegin(); it != map.rend(); ++it) {
            if (it->Type != EfiConventionalMemory) continue;
            uint64_t end = it->PhysicalStart + it->NumberOfPages * EFI_PAGE_SIZE;
            // Clips the usable end to the page boundary at or below max+1: with max 0x7fffffff and
            // a descriptor ending at 0x100000000, end becomes 0x80000000 and two pages start at
            // 0x7fffe000.
            if (max != ~0ull && end > max + 1) end = (max + 1) & ~(EFI_PAGE_SIZE - 1);
            if (end < it->PhysicalStart + bytes) continue;
            start = end - bytes;
            found = true;
            break;
        }
    }
    if (!found) return EFI_OUT_OF_RESOURCES;
    carve(start, bytes, memory_type);
    // carve leaves the key alone, so it is bumped here.
    map_key++;
    // Keyed by start address with its page count, which free_pages must match exactly; the window
    // backs the range with simulated memory filled with 0xa5.
    allocations[start] = {pages, memory_type, std::make_unique<phys_window>(start, bytes, 0xa5)};
    *memory = start;
    return EFI_SUCCESS;
}

// Every call past the scripted check is logged in freed_pages, even a failing or zero-page one.
// Partial frees fail: the address must start an allocation and the page count must equal it.
// Erasing the allocation destroys its window before the range is released.
efi_status firmware::free_pages(efi_physical_address memory, uint64_t pages) {
    efi_status st;
    if (enter("FreePages", &st)) return st;
    freed_pages.push_back({memory, pages});
    if (!pages) return EFI_SUCCESS;
    auto it = allocations.find(memory);
    if (it == allocations.end() || it->second.pages != pages) return EFI_NOT_FOUND;
    allocations.erase(it);
    release(memory, pages * EFI_PAGE_SIZE);
    map_key++;
    return EFI_SUCCESS;
}

// Each descriptor occupies descriptor_size bytes with zeroed padding, so a test can make the
// stride larger than the struct to check that callers step by desc_size. A short buffer gets the
// needed size, stride and version, but no key.
efi_status firmware::get_memory_map(uint64_t* map_size, efi_memory_descriptor* buffer, uint64_t* key,
                                    uint64_t* desc_size, uint32_t* desc_version) {
    efi_status st;
    if (enter("GetMemoryMap", &st)) return st;
    uint64_t need = map.size() * descriptor_size;
    *desc_size = descriptor_size;
    *desc_version = descriptor_version;
    if (*map_size < need) {
        *map_size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto* out = reinterpret_cast<uint8_t*>(buffer);
    std::memset(out, 0, need);
    for (size_t i = 0; i < map.size(); i++) std::memcpy(out + i * descriptor_size, &map[i], sizeof map[i]);
    *map_size = need;
    *key = map_key;
    return EFI_SUCCESS;
}

efi_status firmware::allocate_pool(uint32_t type, uint64_t size, void** buffer) {
    efi_status st;
    // Logged before enter(), so pool_requests also holds calls a script made fail.
    pool_requests.push_back({size, type});
    if (enter("AllocatePool", &st)) return st;
    // A zero-byte request still gets a one-byte host block so each returned pointer is distinct;
    // the fill then writes nothing.
    auto* p = new uint8_t[size ? size : 1];
    std::memset(p, 0xa5, size);
    pool[p] = {size, type};
    pool_mapped[p] = std::make_unique<host_mapping>(p, size);
    *buffer = p;
    return EFI_SUCCESS;
}

// An unknown pointer counts as a bad free and answers EFI_INVALID_PARAMETER without deleting. The
// mapping goes before the delete, and freed_pool keeps addresses for comparison only.
efi_status firmware::free_pool(void* buffer) {
    efi_status st;
    if (enter("FreePool", &st)) return st;
    auto it = pool.find(buffer);
    if (it == pool.end()) {
        bad_frees++;
        return EFI_INVALID_PARAMETER;
    }
    pool_mapped.erase(buffer);
    delete[] static_cast<uint8_t*>(buffer);
    pool.erase(it);
    freed_pool.push_back(buffer);
    return EFI_SUCCESS;
}

// ---- protocols ----

efi_handle firmware::new_handle() {
    // Each handle is the address of a separate heap int owned by handles_, so handles are distinct
    // and stay valid for the firmware's life.
    handles_.push_back(std::make_unique<int>(0));
    return handles_.back().get();
}

// handle_order records each handle's first appearance, giving protocol lookups a stable order
// instead of the pointer order of the protocols map.
void firmware::add_protocol(efi_handle handle, const efi_guid& guid, void* interface) {
    if (!protocols.count(handle)) handle_order.push_back(handle);
    protocols[handle].push_back({guid, interface});
}

// An unknown handle or GUID answers EFI_UNSUPPORTED and leaves *interface untouched.
efi_status firmware::handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
    efi_status st;
    if (enter("HandleProtocol", &st)) return st;
    auto it = protocols.find(handle);
    if (it != protocols.end())
        for (auto& [g, i] : it->second)
            if (guid_eq(g, *guid)) {
                *interface = i;
                return EFI_SUCCESS;
            }
    return EFI_UNSUPPORTED;
}

efi_status firmware::locate_protocol(const efi_guid* guid, void** interface) {
    efi_status st;
    if (enter("LocateProtocol", &st)) return st;
    // Handles add_protocol puts in handle_order already have an entry, so protocols[h] finds
    // rather than inserts them.
    for (efi_handle h : handle_order)
        for (auto& [g, i] : protocols[h])
            if (guid_eq(g, *guid)) {
                *interface = i;
                return EFI_SUCCESS;
            }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

// Only ByProtocol searches are answered, and a handle carrying the GUID twice is listed once. The
// buffer is registered in pool as boot-services data so FreePool accepts it, but it gets no host
// mapping.
efi_status firmware::locate_handle_buffer(uint32_t search, const efi_guid* guid, uint64_t* count,
                                          efi_handle** buffer) {
    efi_status st;
    if (enter("LocateHandleBuffer", &st)) return st;
    if (search != ByProtocol) return EFI_INVALID_PARAMETER;
    std::vector<efi_handle> found;
    for (efi_handle h : handle_order)
        for (auto& [g, i] : protocols[h])
            if (guid_eq(g, *guid)) {
                found.push_back(h);
                break;
            }
    if (found.empty()) return EFI_NOT_FOUND;
    auto* p = new uint8_t[found.size() * sizeof(efi_handle)];
    std::memcpy(p, found.data(), found.size() * sizeof(efi_handle));
    pool[p] = {found.size() * sizeof(efi_handle), EfiBootServicesData};
    *count = found.size();
    *buffer = reinterpret_cast<efi_handle*>(p);
    return EFI_SUCCESS;
}

// ---- configuration tables ----

void firmware::add_table(const efi_guid& guid, void* table) {
    // Pointer and count are refreshed because push_back may move the vector's storage.
    tables.push_back({guid, table});
    st.ConfigurationTable = tables.data();
    st.NumberOfTableEntries = tables.size();
}

void* firmware::table(const efi_guid& guid) const {
    for (auto& t : tables)
        if (guid_eq(t.VendorGuid, guid)) return t.VendorTable;
    return nullptr;
}

// A known GUID with a table replaces it and with null removes it; an unknown GUID with null
// answers EFI_NOT_FOUND, otherwise it is appended. this->st names the system table, since the
// local st holds the status.
efi_status firmware::install_table(const efi_guid* guid, void* table) {
    efi_status st;
    if (enter("InstallConfigurationTable", &st)) return st;
    for (size_t i = 0; i < tables.size(); i++)
        if (guid_eq(tables[i].VendorGuid, *guid)) {
            if (table)
                tables[i].VendorTable = table;
            else
                tables.erase(tables.begin() + i);
            this->st.ConfigurationTable = tables.data();
            this->st.NumberOfTableEntries = tables.size();
            return EFI_SUCCESS;
        }
    if (!table) return EFI_NOT_FOUND;
    add_table(*guid, table);
    return EFI_SUCCESS;
}

// ---- variables ----

void firmware::set_variable(const std::u16string& name, const efi_guid& guid, uint32_t attributes,
                            std::vector<uint8_t> data) {
    // Test setup: inserts or replaces without logging a call or checking attributes.
    variables[{name, guid_key(guid)}] = {attributes, std::move(data)};
}

const variable* firmware::find_variable(const std::u16string& name, const efi_guid& guid) const {
    // The same name under two GUIDs is two separate variables.
    auto it = variables.find({name, guid_key(guid)});
    return it == variables.end() ? nullptr : &it->second;
}

efi_status firmware::get_variable(const efi_char16* name, const efi_guid* guid, uint32_t* attributes,
                                  uint64_t* size, void* data) {
    efi_status st;
    if (enter("GetVariable", &st)) return st;
    std::u16string n(reinterpret_cast<const char16_t*>(name), u16_length(name));
    const variable* v = find_variable(n, *guid);
    if (!v) return EFI_NOT_FOUND;
    // A 4-byte variable read with *size 0 answers EFI_BUFFER_TOO_SMALL with *size set to 4, and
    // attributes are left unwritten.
    if (*size < v->data.size()) {
        *size = v->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    *size = v->data.size();
    if (attributes) *attributes = v->attributes;
    std::memcpy(data, v->data.data(), v->data.size());
    return EFI_SUCCESS;
}

efi_status firmware::set_variable_service(const efi_char16* name, const efi_guid* guid, uint32_t attributes,
                                          uint64_t size, const void* data) {
    efi_status st;
    if (enter("SetVariable", &st)) return st;
    std::u16string n(reinterpret_cast<const char16_t*>(name), u16_length(name));
    auto key = std::make_pair(n, guid_key(*guid));
    // Zero size or zero attributes deletes the variable, and deleting one that doesn't exist
    // answers EFI_NOT_FOUND. Any other write replaces the whole value.
    if (!size || !attributes) {
        if (!variables.erase(key)) return EFI_NOT_FOUND;
        return EFI_SUCCESS;
    }
    auto* b = static_cast<const uint8_t*>(data);
    variables[key] = {attributes, std::vector<uint8_t>(b, b + size)};
    return EFI_SUCCESS;
}

// ---- exit ----

efi_status firmware::exit_boot_services(efi_handle image, uint64_t key) {
    efi_status st;
    if (enter("ExitBootServices", &st)) return st;
    // Succeeds only for the image handle and the current key; an AllocatePages, FreePages or
    // add_memory since the last GetMemoryMap changes the key and forces a fresh map. A failed
    // attempt leaves boot_services_ended false.
    if (image != image_handle || key != map_key) return EFI_INVALID_PARAMETER;
    boot_services_ended = true;
    return EFI_SUCCESS;
}

// Widens each char to one UTF-16 unit.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string status_name(efi_status s) {
    char buf[32];
    // 32 bytes hold "0x" plus the 16 hex digits of any 64-bit status.
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)s);
    return buf;
}

}  // namespace varnu::fake
