// A fake UEFI firmware for host tests of the UEFI front end: a system table
// with boot services, runtime services and a text console, implemented over
// host memory and the simulated physical memory of tests/fakes.
//
// - Pool blocks are host allocations, filled with 0xa5 (firmware does not
//   clear them); the fake tracks every live block and its memory type.
// - Pages come from a simulated memory map (a list of descriptors that the
//   test sets up). An allocation carves its range out of conventional memory
//   the way firmware does (highest fit for AllocateMaxAddress and
//   AllocateAnyPages, the exact range for AllocateAddress), backs it with a
//   window of simulated memory filled with 0xa5, and changes the map key.
// - Protocols live on fake handles; LocateProtocol finds the first handle
//   that has one. Configuration tables and variables behave as the
//   standard says.
// - Every service call is logged by name; fail() scripts a status for the
//   n-th call of a service. Exit throws fake::efi_exited; after a successful
//   ExitBootServices every call other than GetMemoryMap and ExitBootServices
//   counts as a violation.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi_protocols.h"
#include "fakes/sim_memory.h"

namespace varnu::fake {

// Thrown by the Exit boot service.
struct efi_exited {
    efi_status status;
};

struct pool_block {
    uint64_t size;
    uint32_t type;
};

struct page_allocation {
    uint64_t pages;
    uint32_t type;
    std::unique_ptr<phys_window> window;
};

struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

class firmware {
public:
    firmware();
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    // Makes this firmware the one behind efi_st_ref.
    void install();

    efi_system_table st{};
    efi_boot_services bs{};
    efi_runtime_services rt{};
    efi_simple_text_output_protocol con_out{};
    efi_simple_text_input_protocol con_in{};
    std::u16string vendor = u"Varnu Test Firmware";
    efi_handle image_handle;

    // ---- the call log and scripted failures ----
    std::vector<std::string> calls;
    // The n-th call (1-based) of the named service answers status without
    // doing anything; n 0 means every call.
    void fail(const std::string& service, int n, efi_status status);
    int count(const std::string& service) const;
    int violations = 0;  // calls after the exit from boot services
    bool boot_services_ended = false;

    // ---- console ----
    std::u16string console;                // everything written, in order
    std::vector<size_t> output_lengths;    // units of each OutputString call
    std::string console_text() const;      // the units as bytes (units above 0xff as '?')
    void clear_console() { console.clear(); output_lengths.clear(); }

    // ---- pool ----
    std::map<void*, pool_block> pool;
    std::map<void*, std::unique_ptr<host_mapping>> pool_mapped;  // pool memory is identity mapped
    std::vector<void*> freed_pool;
    std::vector<pool_block> pool_requests;  // every AllocatePool call, in order
    int bad_frees = 0;
    size_t pool_live() const { return pool.size(); }

    // ---- pages and the memory map ----
    std::vector<efi_memory_descriptor> map;  // kept sorted by address
    uint64_t map_key = 1;
    uint64_t descriptor_size = sizeof(efi_memory_descriptor);
    uint32_t descriptor_version = 1;
    std::map<uint64_t, page_allocation> allocations;
    std::vector<std::pair<uint64_t, uint64_t>> freed_pages;  // (address, pages)
    void add_memory(uint64_t start, uint64_t bytes, uint32_t type = EfiConventionalMemory,
                    uint64_t attribute = 0);
    // The descriptor whose range holds address, or null.
    const efi_memory_descriptor* descriptor_at(uint64_t address) const;
    // Host view of simulated memory handed out by AllocatePages.
    uint8_t* page_host(uint64_t address);

    // ---- handles and protocols ----
    efi_handle new_handle();
    void add_protocol(efi_handle handle, const efi_guid& guid, void* interface);
    std::vector<efi_handle> handle_order;
    std::map<efi_handle, std::vector<std::pair<efi_guid, void*>>> protocols;
    std::function<efi_status(const efi_guid*, efi_device_path**, efi_handle*)> locate_device_path;
    std::vector<std::pair<efi_handle, efi_handle>> disconnects;  // (controller, driver)

    // ---- configuration tables ----
    std::vector<efi_configuration_table> tables;
    void add_table(const efi_guid& guid, void* table);
    void* table(const efi_guid& guid) const;

    // ---- variables ----
    std::map<std::pair<std::u16string, std::string>, variable> variables;
    void set_variable(const std::u16string& name, const efi_guid& guid, uint32_t attributes,
                      std::vector<uint8_t> data);
    const variable* find_variable(const std::u16string& name, const efi_guid& guid) const;

    // ---- events and timers ----
    std::vector<uint64_t> timers_set;   // trigger times in 100 ns units
    std::vector<uint64_t> stalls;       // microseconds
    int events_open = 0;
    uint64_t wait_index = 1;            // what WaitForEvent answers (1: the timer fired)
    std::vector<efi_input_key> keys;    // ReadKeyStroke answers these in order
    bool has_con_in = true;

    // ---- exit ----
    std::vector<efi_status> exit_statuses;

    // Service implementations, reached through the tables.
    efi_status allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, efi_physical_address* memory);
    efi_status free_pages(efi_physical_address memory, uint64_t pages);
    efi_status get_memory_map(uint64_t* map_size, efi_memory_descriptor* buffer, uint64_t* key,
                              uint64_t* desc_size, uint32_t* desc_version);
    efi_status allocate_pool(uint32_t type, uint64_t size, void** buffer);
    efi_status free_pool(void* buffer);
    efi_status handle_protocol(efi_handle handle, const efi_guid* guid, void** interface);
    efi_status locate_protocol(const efi_guid* guid, void** interface);
    efi_status locate_handle_buffer(uint32_t search, const efi_guid* guid, uint64_t* count, efi_handle** buffer);
    efi_status install_table(const efi_guid* guid, void* table);
    efi_status get_variable(const efi_char16* name, const efi_guid* guid, uint32_t* attributes, uint64_t* size,
                            void* data);
    efi_status set_variable_service(const efi_char16* name, const efi_guid* guid, uint32_t attributes,
                                    uint64_t size, const void* data);
    efi_status exit_boot_services(efi_handle image, uint64_t key);
    // Logs the call; true with *status set when a scripted failure applies.
    bool enter(const char* service, efi_status* status);

private:
    struct scripted {
        std::string service;
        int n;
        efi_status status;
    };
    std::vector<scripted> failures_;
    std::vector<std::unique_ptr<int>> handles_;
    void carve(uint64_t start, uint64_t bytes, uint32_t type);
    void release(uint64_t start, uint64_t bytes);
    void coalesce();
};

// The firmware behind the service tables (set by install()).
firmware& the_firmware();

// UTF-16 text of an ASCII string literal.
std::u16string u16(const std::string& s);
// The EFI status name for messages in test failures.
std::string status_name(efi_status s);

}  // namespace varnu::fake
