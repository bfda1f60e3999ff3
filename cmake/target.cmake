# Target build: the stub's objects for AArch64 UEFI, freestanding. Produces the object library
# zimg_stub_objects (Part code, the C-name glue, the image's seam files and zstd's decoder) and
# a link check of those objects with libfdt that fails the build when the stub would need a
# relocation or an import. cmake/target-*.cmake files turn the objects into the image.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The target build needs clang and clang++ (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
endif()

find_program(ZIMG_LLD ld.lld REQUIRED)
find_program(ZIMG_OBJCOPY llvm-objcopy REQUIRED)
find_program(ZIMG_READELF llvm-readelf REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
  OUTPUT_VARIABLE ZIMG_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Dependencies unpacked by scripts/setup.
include(${CMAKE_SOURCE_DIR}/cmake/zstd-decoder.cmake)  # ZIMG_ZSTD_DIR, units, options
set(ZIMG_LIBFDT_DIR ${CMAKE_SOURCE_DIR}/third_party/libfdt-arm64)
set(ZIMG_LIBFDT_ARCHIVE ${ZIMG_LIBFDT_DIR}/lib/libfdt.a)
foreach(needed ${ZIMG_ZSTD_DIR}/zstd.h ${ZIMG_LIBFDT_ARCHIVE} ${ZIMG_LIBFDT_DIR}/include/libfdt.h)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing: run scripts/setup first")
  endif()
endforeach()

set(ZIMG_FREESTANDING_DIR ${CMAKE_SOURCE_DIR}/image/freestanding)

# Every object of the stub. -mgeneral-regs-only: the stub may not touch FP/SIMD registers, which
# the firmware does not promise to have enabled or saved for it. -ffixed-x18: x18 is the
# platform register, the firmware's to keep across our code. Sections per function and object
# let the final link drop whatever nothing reaches.
# -ffreestanding and -fno-builtin are the own code's (below), not zstd's: see zstd-decoder.cmake.
set(ZIMG_TARGET_FLAGS
  --target=aarch64-none-elf -fpie -fvisibility=hidden -fno-stack-protector
  -nostdinc "SHELL:-isystem ${ZIMG_CLANG_RESOURCE_DIR}/include"
  "SHELL:-isystem ${ZIMG_FREESTANDING_DIR}"
  -mgeneral-regs-only -ffixed-x18 -ffunction-sections -fdata-sections
  -fdirect-access-external-data
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# Our own code is small and runs once: size first. zstd's decoder is the hot loop: its options
# live in zstd-decoder.cmake, where the host benchmark builds the same decoder to measure them.
set(ZIMG_OWN_FLAGS -Os -ffreestanding -fno-builtin -Wall -Wextra -Werror
  -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-include${ZIMG_FREESTANDING_DIR}/stub_visibility.h>)
set(ZIMG_ZSTD_FLAGS ${ZIMG_ZSTD_OPT_FLAGS} -include ${ZIMG_FREESTANDING_DIR}/zstd_prelude.h)
set(ZIMG_ZSTD_DEFINITIONS ${ZIMG_ZSTD_BASE_DEFINITIONS} ${ZIMG_ZSTD_SIZE_DEFINITIONS})

# The image helper's seam files: the header and CPU operations in assembly, target-side C++.
file(GLOB ZIMG_IMAGE_SEAM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/image/*.S ${CMAKE_SOURCE_DIR}/image/target_*.cpp)
set(ZIMG_OWN_SOURCES ${ZIMG_PART_SOURCES} ${CMAKE_SOURCE_DIR}/image/libc_glue.cpp
  ${ZIMG_IMAGE_SEAM_SOURCES})
set(ZIMG_ZSTD_SOURCES)
foreach(name ${ZIMG_ZSTD_UNITS})
  list(APPEND ZIMG_ZSTD_SOURCES ${ZIMG_ZSTD_DIR}/${name}.c)
endforeach()

set_source_files_properties(${ZIMG_OWN_SOURCES} PROPERTIES COMPILE_OPTIONS "${ZIMG_OWN_FLAGS}")
set_source_files_properties(${ZIMG_ZSTD_SOURCES} PROPERTIES
  COMPILE_OPTIONS "${ZIMG_ZSTD_FLAGS}" COMPILE_DEFINITIONS "${ZIMG_ZSTD_DEFINITIONS}")

add_library(zimg_stub_objects OBJECT ${ZIMG_OWN_SOURCES} ${ZIMG_ZSTD_SOURCES})
target_compile_options(zimg_stub_objects PRIVATE ${ZIMG_TARGET_FLAGS})
target_include_directories(zimg_stub_objects PRIVATE
  ${CMAKE_SOURCE_DIR} ${ZIMG_ZSTD_DIR} ${ZIMG_LIBFDT_DIR}/include)

# What the image link needs beside its own linker script:
#   ${ZIMG_LLD} ${ZIMG_LINK_FLAGS} -T script -o out.elf ${ZIMG_LINK_INPUTS}
#   ${ZIMG_CHECK_LINK} out.elf      (with COMMAND_EXPAND_LISTS)
# --emit-relocs keeps the static relocations the link check reads; the image bytes stay the same.
set(ZIMG_LINK_FLAGS -pie --no-dynamic-linker --gc-sections --emit-relocs -e zimg_entry)
set(ZIMG_LINK_INPUTS $<TARGET_OBJECTS:zimg_stub_objects> ${ZIMG_LIBFDT_ARCHIVE})
set(ZIMG_CHECK_LINK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-link
  --readelf ${ZIMG_READELF})

# The link check: every stub object with libfdt, refused when anything is left undefined,
# imported or relocated. The stamp is written only when the check passes, so a refused link
# is tried again by the next build instead of being taken as done.
set(ZIMG_CHECK_LINK_DIR ${CMAKE_BINARY_DIR}/check-link)
set(ZIMG_CHECK_LINK_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/check-link.ld)
add_custom_command(
  OUTPUT ${ZIMG_CHECK_LINK_DIR}/passed
  BYPRODUCTS ${ZIMG_CHECK_LINK_DIR}/stub.elf
  COMMAND ${CMAKE_COMMAND} -E rm -f ${ZIMG_CHECK_LINK_DIR}/passed
  COMMAND ${ZIMG_LLD} ${ZIMG_LINK_FLAGS} --fatal-warnings -T ${ZIMG_CHECK_LINK_SCRIPT}
    -o ${ZIMG_CHECK_LINK_DIR}/stub.elf ${ZIMG_LINK_INPUTS}
  COMMAND ${ZIMG_CHECK_LINK} ${ZIMG_CHECK_LINK_DIR}/stub.elf
  COMMAND ${CMAKE_COMMAND} -E touch ${ZIMG_CHECK_LINK_DIR}/passed
  DEPENDS zimg_stub_objects $<TARGET_OBJECTS:zimg_stub_objects> ${ZIMG_LIBFDT_ARCHIVE}
    ${ZIMG_CHECK_LINK_SCRIPT} ${CMAKE_SOURCE_DIR}/scripts/check-link
  COMMENT "Checking the stub's link for undefined symbols, imports and relocations"
  COMMAND_EXPAND_LISTS VERBATIM)
file(MAKE_DIRECTORY ${ZIMG_CHECK_LINK_DIR})
add_custom_target(zimg_link_check ALL DEPENDS ${ZIMG_CHECK_LINK_DIR}/passed)

# Further target pieces (the image, size report) add themselves here.
file(GLOB ZIMG_TARGET_EXTRAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/target-*.cmake)
foreach(extra ${ZIMG_TARGET_EXTRAS})
  include(${extra})
endforeach()
