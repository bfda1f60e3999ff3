# The stub directory that zimg pack links images from, and a probe image that proves the
# layout links without a relocation and reports the stub's size.
#   stub/zimg.ld, stub/header.o   the image's layout and its headers
#   stub/libzimg_stub.a           every stub object (Part code, seams, zstd's decoder)
#   stub/libfdt.a                 the device-tree library
#   stub/check-link               the link check, run by the packer on every image
find_program(ZIMG_AR llvm-ar REQUIRED)
find_program(ZIMG_NM llvm-nm REQUIRED)

set(ZIMG_STUB_OUT ${CMAKE_BINARY_DIR}/stub)
set(ZIMG_LINK_DIR ${CMAKE_SOURCE_DIR}/image/link)
file(MAKE_DIRECTORY ${ZIMG_STUB_OUT})

add_library(zimg_image_header OBJECT ${ZIMG_LINK_DIR}/header.S)
target_compile_options(zimg_image_header PRIVATE --target=aarch64-none-elf)

add_custom_command(
  OUTPUT ${ZIMG_STUB_OUT}/libzimg_stub.a ${ZIMG_STUB_OUT}/header.o ${ZIMG_STUB_OUT}/zimg.ld
    ${ZIMG_STUB_OUT}/libfdt.a ${ZIMG_STUB_OUT}/check-link
  COMMAND ${CMAKE_COMMAND} -E rm -f ${ZIMG_STUB_OUT}/libzimg_stub.a
  COMMAND ${ZIMG_AR} rcsD ${ZIMG_STUB_OUT}/libzimg_stub.a $<TARGET_OBJECTS:zimg_stub_objects>
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:zimg_image_header> ${ZIMG_STUB_OUT}/header.o
  COMMAND ${CMAKE_COMMAND} -E copy ${ZIMG_LINK_DIR}/zimg.ld ${ZIMG_LIBFDT_ARCHIVE}
    ${CMAKE_SOURCE_DIR}/scripts/check-link ${ZIMG_STUB_OUT}
  DEPENDS zimg_stub_objects $<TARGET_OBJECTS:zimg_stub_objects> zimg_image_header
    $<TARGET_OBJECTS:zimg_image_header> ${ZIMG_LINK_DIR}/zimg.ld ${ZIMG_LIBFDT_ARCHIVE}
    ${CMAKE_SOURCE_DIR}/scripts/check-link
  COMMENT "Installing the stub directory for zimg pack"
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(zimg_stub_dir ALL DEPENDS ${ZIMG_STUB_OUT}/libzimg_stub.a)

# The probe: the real layout around a few bytes of payload, linked exactly as the packer links,
# then checked and measured. The report is written only when the link and the check pass.
set(ZIMG_PROBE_DIR ${CMAKE_BINARY_DIR}/probe)
file(MAKE_DIRECTORY ${ZIMG_PROBE_DIR})
file(WRITE ${ZIMG_PROBE_DIR}/payload.bin "zimg probe payload")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/size-report.txt
  BYPRODUCTS ${ZIMG_PROBE_DIR}/payload.o ${ZIMG_PROBE_DIR}/probe.elf
  COMMAND ${CMAKE_COMMAND} -E rm -f ${CMAKE_BINARY_DIR}/size-report.txt
  COMMAND ${ZIMG_OBJCOPY} -I binary -O elf64-littleaarch64
    --rename-section .data=.zimg.payload,alloc,load,readonly,contents
    ${ZIMG_PROBE_DIR}/payload.bin ${ZIMG_PROBE_DIR}/payload.o
  COMMAND ${ZIMG_LLD} ${ZIMG_LINK_FLAGS} --fatal-warnings -T ${ZIMG_STUB_OUT}/zimg.ld
    --defsym=ZIMG_KERNEL_CODE_SIZE=0x10000 -o ${ZIMG_PROBE_DIR}/probe.elf
    ${ZIMG_STUB_OUT}/header.o ${ZIMG_PROBE_DIR}/payload.o ${ZIMG_STUB_OUT}/libzimg_stub.a
    ${ZIMG_STUB_OUT}/libfdt.a
  COMMAND ${ZIMG_CHECK_LINK} ${ZIMG_PROBE_DIR}/probe.elf
  COMMAND ${CMAKE_COMMAND} -DNM=${ZIMG_NM} -DELF=${ZIMG_PROBE_DIR}/probe.elf
    -DOUT=${CMAKE_BINARY_DIR}/size-report.txt -P ${ZIMG_LINK_DIR}/size_report.cmake
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/size-report.txt ${ZIMG_STUB_OUT}
  DEPENDS zimg_stub_dir ${ZIMG_STUB_OUT}/libzimg_stub.a ${ZIMG_LINK_DIR}/size_report.cmake
  COMMENT "Linking the probe image and reporting the stub's size"
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(zimg_size_report ALL DEPENDS ${CMAKE_BINARY_DIR}/size-report.txt)
