/* Labels for the payload's bounds and for KERNEL_CODE_SIZE. Each sits alone in an empty
 * section; the image's linker script places those sections around the packed payload and just
 * before the code-size word it emits, so the labels take the addresses the stub reads. Being
 * defined here (not by the script), they resolve in any link of the stub objects. */
	.section .zimg.mark.payload_begin, "a"
	.globl zimg_payload_begin_mark
	.hidden zimg_payload_begin_mark
zimg_payload_begin_mark:

	.section .zimg.mark.payload_end, "a"
	.globl zimg_payload_end_mark
	.hidden zimg_payload_end_mark
zimg_payload_end_mark:

	.section .zimg.mark.code_size, "a"
	.balign 4
	.globl zimg_code_size_mark
	.hidden zimg_code_size_mark
zimg_code_size_mark:
