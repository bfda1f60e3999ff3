/* The test kernel as one flat image from address 0: code and read-only data in the first
 * 64 KiB, then writable data and the stack. The code region the packer is told about ends
 * where the data begins: at 64 KiB, or at kernel_data_at when the link defines it (the large
 * kernel, whose code region is mostly a gap that nothing runs). */
ENTRY(kernel_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
  }
  kernel_code_used = .;
  . = DEFINED(kernel_data_at) ? kernel_data_at : ALIGN(0x10000);
  .kdata : {
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    . = . + 0x8000;
    kernel_stack_top = .;
    QUAD(0)
  }
  .dynsym : { *(.dynsym) }
  .gnu.hash : { *(.gnu.hash) }
  .hash : { *(.hash) }
  .dynstr : { *(.dynstr) }
  .rela.dyn : { *(.rela.dyn) }
  .dynamic : { *(.dynamic) }
  .got : { *(.got) *(.got.plt) }
  kernel_image_end = .;
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) *(.interp) }
}

ASSERT(kernel_code_used <= 0x10000, "the kernel's code must fit its first 64 KiB")
