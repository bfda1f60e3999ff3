# The zimg command (pack and inspect) and the image tests that run it.
set(ZIMG_STUB_DIR "${CMAKE_SOURCE_DIR}/build/target/stub" CACHE PATH
  "The target build's stub directory, the default of zimg pack --stub-dir")

file(GLOB ZIMG_TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/zimg/*.cpp)
list(REMOVE_ITEM ZIMG_TOOL_SOURCES ${CMAKE_SOURCE_DIR}/tools/zimg/main.cpp)
add_library(zimg_tool STATIC ${ZIMG_TOOL_SOURCES})
target_include_directories(zimg_tool PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(zimg_tool PRIVATE ${ZIMG_WARNINGS})
target_link_libraries(zimg_tool PUBLIC PkgConfig::ZSTD)

add_executable(zimg ${CMAKE_SOURCE_DIR}/tools/zimg/main.cpp)
target_compile_options(zimg PRIVATE ${ZIMG_WARNINGS})
target_compile_definitions(zimg PRIVATE ZIMG_DEFAULT_STUB_DIR="${ZIMG_STUB_DIR}")
target_link_libraries(zimg PRIVATE zimg_tool)

# A stub directory of the image format's own parts (header, linker script, payload seam, link
# check) around a minimal entry point, so that packing and inspecting are tested whatever state
# the boot code is in. The real stub directory is tested too when the target build made one.
find_program(ZIMG_HOST_CLANG clang REQUIRED)
find_program(ZIMG_HOST_AR llvm-ar REQUIRED)
execute_process(COMMAND ${ZIMG_HOST_CLANG} -print-resource-dir
  OUTPUT_VARIABLE ZIMG_HOST_CLANG_RESOURCES OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ZIMG_TEST_STUB_FLAGS --target=aarch64-none-elf -ffreestanding -fpie -fvisibility=hidden
  -fno-stack-protector -fno-builtin -nostdinc -isystem ${ZIMG_HOST_CLANG_RESOURCES}/include
  -mgeneral-regs-only -ffixed-x18 -fdirect-access-external-data -ffunction-sections
  -fdata-sections -fno-asynchronous-unwind-tables
  -Os -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR})

# zimg_test_stub_dir(<dir> <entry source>): a stub directory around one entry-point source.
function(zimg_test_stub_dir dir entry)
  set(objects)
  foreach(source ${entry} image/target_payload.cpp image/payload_marks.S image/link/header.S)
    get_filename_component(name ${source} NAME)
    set(object ${dir}/obj/${name}.o)
    set(lang_flags)
    if(source MATCHES "\\.cpp$")
      set(lang_flags -std=c++20 -fno-exceptions -fno-rtti
        -include ${CMAKE_SOURCE_DIR}/image/freestanding/stub_visibility.h)
    endif()
    add_custom_command(OUTPUT ${object}
      COMMAND ${ZIMG_HOST_CLANG} ${ZIMG_TEST_STUB_FLAGS} ${lang_flags} -c
        ${CMAKE_SOURCE_DIR}/${source} -o ${object}
      DEPENDS ${CMAKE_SOURCE_DIR}/${source} ${CMAKE_SOURCE_DIR}/boot/payload.h
        ${CMAKE_SOURCE_DIR}/firmware/efi.h VERBATIM)
    if(NOT source STREQUAL "image/link/header.S")
      list(APPEND objects ${object})
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${dir}/obj)
  add_custom_command(OUTPUT ${dir}/libzimg_stub.a ${dir}/header.o ${dir}/zimg.ld ${dir}/check-link
    COMMAND ${CMAKE_COMMAND} -E rm -f ${dir}/libzimg_stub.a
    COMMAND ${ZIMG_HOST_AR} rcsD ${dir}/libzimg_stub.a ${objects}
    COMMAND ${CMAKE_COMMAND} -E copy ${dir}/obj/header.S.o ${dir}/header.o
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/image/link/zimg.ld
      ${CMAKE_SOURCE_DIR}/scripts/check-link ${dir}
    DEPENDS ${objects} ${dir}/obj/header.S.o ${CMAKE_SOURCE_DIR}/image/link/zimg.ld
      ${CMAKE_SOURCE_DIR}/scripts/check-link VERBATIM)
endfunction()

set(ZIMG_TEST_STUB_DIR ${CMAKE_BINARY_DIR}/test-stub)
# The same, but its entry point reads a pointer stored in data: the packer must refuse it.
set(ZIMG_RELOC_STUB_DIR ${CMAKE_BINARY_DIR}/test-stub-reloc)
zimg_test_stub_dir(${ZIMG_TEST_STUB_DIR} tests/image/mini_stub.cpp)
zimg_test_stub_dir(${ZIMG_RELOC_STUB_DIR} tests/image/reloc_stub.cpp)
add_custom_target(zimg_test_stub ALL DEPENDS ${ZIMG_TEST_STUB_DIR}/libzimg_stub.a
  ${ZIMG_RELOC_STUB_DIR}/libzimg_stub.a)

file(GLOB ZIMG_IMAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/image/*_test.cpp)
foreach(test_source ${ZIMG_IMAGE_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  set(exe test_image_${test_name})
  target_link_libraries(${exe} PRIVATE zimg_tool)
  target_compile_definitions(${exe} PRIVATE ZIMG_TOOL="$<TARGET_FILE:zimg>"
    ZIMG_TEST_STUB_DIR="${ZIMG_TEST_STUB_DIR}" ZIMG_RELOC_STUB_DIR="${ZIMG_RELOC_STUB_DIR}"
    ZIMG_REAL_STUB_DIR="${ZIMG_STUB_DIR}")
  add_dependencies(${exe} zimg zimg_test_stub)
endforeach()

# The inspector's fuzz target (set up by host-fuzz.cmake) needs the tool's sources, built with
# the fuzzer's instrumentation.
if(TARGET fuzz_inspect)
  target_sources(fuzz_inspect PRIVATE ${ZIMG_TOOL_SOURCES})
  target_link_libraries(fuzz_inspect PRIVATE PkgConfig::ZSTD)
endif()
