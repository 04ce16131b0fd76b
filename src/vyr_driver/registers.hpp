// The register map of the configuration window and the kernel driver's
// request numbers (type byte 0xED).
#pragma once

#include <cstdint>

namespace vyr_driver {

namespace reg {
inline constexpr uint32_t control = 0x2000;
inline constexpr uint32_t control_loading_clear = 0x402;  // bits 1 and 10, cleared while tile images load
inline constexpr uint32_t autoloader_command = 0x2068;
inline constexpr uint32_t autoloader_busy = 0x100;
inline constexpr uint32_t autoloader_parameter = 0x206C;
inline constexpr uint32_t autoloader_data = 0x2070;
inline constexpr uint32_t loader_mark = 0x302C;
inline constexpr uint32_t host_sync = 0x3030;
inline constexpr uint32_t host_attach = 0x3044;
inline constexpr uint32_t host_attach_value = 0x800;
inline constexpr uint32_t exchange_bank_a = 0x5404;
inline constexpr uint32_t exchange_bank_b = 0x1B804;
inline constexpr uint32_t exchange_bank_stride = 0x400;
inline constexpr uint32_t exchange_bank_registers = 8;
inline constexpr uint32_t exchange_loading_value = 0x7FFFFFA;
inline constexpr uint32_t exchange_bank_a_restore = 2;
inline constexpr uint32_t exchange_bank_b_restore = 0x20820A;
inline constexpr uint32_t last_offset = 0x7FFFC;
}  // namespace reg

namespace request {
inline constexpr unsigned long attach_vyr = 0xC008ED0A;
inline constexpr unsigned long set_vyr_id = 0xC008ED0E;
inline constexpr unsigned long stop_monitoring = 0xED22;
inline constexpr unsigned long icu_mailbox = 0xC008ED1F;
inline constexpr unsigned long start_monitoring = 0xED23;
inline constexpr unsigned long accumulate_errors = 0xED24;
inline constexpr unsigned long notify_reset = 0x4004ED2D;
inline constexpr unsigned long set_secondary_vyr_id = 0x4008ED2F;
inline constexpr unsigned long attach_host_buffer = 0xC008ED0B;
inline constexpr unsigned long detach_host_buffer = 0xC008ED0C;
inline constexpr unsigned long detach_all_host_buffers = 0xED12;
}  // namespace request

// The ICU mailbox transaction's request and the reply's upper half.
inline constexpr uint32_t icu_reset_request = 0x4078020E;
inline constexpr uint32_t icu_reset_reply = 0x4078;

// The argument of the ICU mailbox request: where the request and the
// response words are.
struct IcuMailboxMessage {
  uint64_t request_address;
  uint64_t response_address;
};

// The argument of the attach request.
struct HostBufferAttachRecord {
  uint32_t id;
  uint32_t size;
  uint64_t address;
};
static_assert(sizeof(HostBufferAttachRecord) == 16);
static_assert(sizeof(IcuMailboxMessage) == 16);

}  // namespace vyr_driver
