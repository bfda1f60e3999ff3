// The test kernel's first byte: the stub calls it with x0 = device tree, x1..x3 = 0, boot
// services gone and the firmware's identity map still on. Nothing here may depend on where the
// image was placed, so the stack is taken PC-relatively from the kernel's own data area.
    .section .text.entry, "ax"
    .globl kernel_start
    .type kernel_start, %function
kernel_start:
    msr daifset, #0xf
    adrp x9, kernel_stack_top  // adr reaches 1 MiB only: the large kernel's stack is further
    add x9, x9, :lo12:kernel_stack_top
    mov sp, x9
    adr x4, kernel_start
    bl kernel_main
1:  wfi
    b 1b
    .size kernel_start, . - kernel_start
