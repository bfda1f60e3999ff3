# cmake -DNM=llvm-nm -DELF=probe.elf -DOUT=size-report.txt -P size_report.cmake
# Writes the stub's share of the image, read from the absolute symbols of zimg.ld.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
foreach(name ZIMG_STUB_TEXT_SIZE ZIMG_DATA_RAW_SIZE ZIMG_DATA_VIRTUAL_SIZE)
  if(NOT symbols MATCHES "([0-9a-f]+) [aA] ${name}\n")
    message(FATAL_ERROR "${ELF} has no symbol ${name}")
  endif()
  math(EXPR ${name} "0x${CMAKE_MATCH_1}")
endforeach()
math(EXPR text_kib "(${ZIMG_STUB_TEXT_SIZE} + 1023) / 1024")
file(WRITE ${OUT}
  "stub .text without the payload: ${ZIMG_STUB_TEXT_SIZE} bytes (${text_kib} KiB, limit 100 KiB)\n"
  "stub .data: ${ZIMG_DATA_RAW_SIZE} bytes in the file, ${ZIMG_DATA_VIRTUAL_SIZE} in memory\n")
