# zstd's decoder as the stub builds it. Included by the target build, which compiles it into the
# stub, and by the host benchmark (cmake/host-bench.cmake), which builds the same sources with
# the same options for x86-64 to hold the stub's decoder against a plain -O2 build of them.
set(ZIMG_ZSTD_DIR ${CMAKE_SOURCE_DIR}/third_party/zstd/lib)
set(ZIMG_ZSTD_UNITS common/entropy_common common/error_private common/fse_decompress
  common/zstd_common common/xxhash decompress/huf_decompress decompress/zstd_ddict
  decompress/zstd_decompress decompress/zstd_decompress_block)

# What any build of the decoder for the stub needs: no legacy formats, no assembly, no debug
# output or tracing, no C library behind xxhash, no error strings (the stub prints numbers).
set(ZIMG_ZSTD_BASE_DEFINITIONS ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM=1 DEBUGLEVEL=0 ZSTD_TRACE=0
  XXH_NO_STDLIB ZSTD_STRIP_ERROR_STRINGS)

# Size options, each weighed by scripts/bench on an 89 MB AArch64 kernel packed at level 19:
# - HUF_FORCE_DECOMPRESS_X2 keeps only the double-symbol Huffman decoder (8.4 KB less code):
#   about 2.7% more instructions in all, no clear change in time. The single-symbol one (X1)
#   would cost far more speed, and is not forced.
# - ZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT keeps only the plain sequence decoder (7.4 KB less):
#   the one the decoder picked for every block of that frame, whose matches lie within its
#   8 MB window. The prefetching decoder only pays for frames of far matches in long windows
#   (levels 20 to 22), which then decode somewhat slower.
set(ZIMG_ZSTD_SIZE_DEFINITIONS HUF_FORCE_DECOMPRESS_X2 ZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT)

# The decoder is the one hot loop of the boot (the whole kernel goes through it): built for
# speed. It is compiled as hosted C, not -ffreestanding: freestanding implies -fno-builtin,
# which turns every fixed-size copy of its inner loops (8 and 16 bytes per match and literal
# run) into a call of memcpy, and in the stub memcpy is the firmware's CopyMem. Hosted, the
# compiler copies those inline; copies of unknown length still call memcpy, as they should.
set(ZIMG_ZSTD_OPT_FLAGS -O2)
