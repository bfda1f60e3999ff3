/* The test kernel as one flat image from address 0: code and read-only data in the first
 * 64 KiB (the code region the packer is told about), then writable data and the stack. */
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
  . = ALIGN(0x10000);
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
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) *(.interp) }
}

ASSERT(kernel_code_used <= 0x10000, "the kernel's code must fit its first 64 KiB")
