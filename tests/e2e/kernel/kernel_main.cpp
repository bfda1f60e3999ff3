// The test kernel's report, in the order the runner reads it, then power off through PSCI.
#include "tests/e2e/kernel/kernel.h"

namespace zimg::zk {
namespace {

constexpr uint64_t PSCI_SYSTEM_OFF = 0x84000008;
constexpr uint64_t DEFAULT_UART = 0x09000000;

uint64_t current_el() {
  uint64_t el;
  asm volatile("mrs %0, CurrentEL" : "=r"(el));
  // Bits 3:2 of CurrentEL hold the exception level, so a raw value of 0x8 gives 2.
  return (el >> 2) & 3;
}

// The tree's /psci node says which conduit reaches the PSCI firmware; hvc without one.
[[noreturn]] void power_off(const FdtView *view) {
  FdtProperty method;
  // The order of these tests matters: view is null when the tree could not be opened, and method
  // may be read only after a successful lookup.
  bool smc = view && fdt_find_property(*view, "/psci", "method", &method) &&
             text_equal(reinterpret_cast<const char *>(method.value), "smc");
  // PSCI takes its function number in x0 and answers in x0, hence the pinned register and the
  // read-write operand. A successful SYSTEM_OFF does not return, so the failure line is printed
  // only when the call comes back.
  register uint64_t x0 asm("x0") = PSCI_SYSTEM_OFF;
  if (smc)
    asm volatile("smc #0" : "+r"(x0) : : "memory");
  else
    asm volatile("hvc #0" : "+r"(x0) : : "memory");
  out_line_start("poweroff failed");
  out_line_end();
  for (;;) asm volatile("wfi");
}

void report_arguments(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t self) {
  out_line_start("x0=");
  out_hex(x0);
  out_str(" x1=");
  out_hex(x1);
  out_str(" x2=");
  out_hex(x2);
  out_str(" x3=");
  out_hex(x3);
  out_line_end();
  out_line_start("self=");
  out_hex(self);
  out_str(" el=");
  out_dec(current_el());
  out_line_end();
}

}  // namespace
}  // namespace zimg::zk

extern "C" [[noreturn]] void kernel_main(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3,
                                         uint64_t self) {
  using namespace zimg::zk;
  FdtView view;
  bool tree = fdt_open(reinterpret_cast<const uint8_t *>(x0), &view);
  uint64_t uart = DEFAULT_UART;
  if (tree) fdt_find_reg_of_compatible(view, "arm,pl011", &uart);
  out_init(uart);
  out_line_end();
  report_arguments(x0, x1, x2, x3, self);
  uint64_t stack;
  asm volatile("mov %0, sp" : "=r"(stack));
  report_page_tables(current_el(), self, stack, x0);
  if (!tree) {
    out_line_start("fdt bad");
    out_line_end();
  } else {
    report_tree(view);
    MemoryMapView map = {nullptr, 0, 0};
    if (chosen_memory_map(view, &map)) report_memory_map(map, self, x0);
    report_tables(view, map);
  }
  out_line_start("done");
  out_line_end();
  power_off(tree ? &view : nullptr);
}
