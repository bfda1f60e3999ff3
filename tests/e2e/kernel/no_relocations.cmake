# Fails the kernel's link when the ELF carries any relocation: the kernel runs wherever the
# stub placed it and nothing relocates it, so every address it uses must be PC-relative.
execute_process(COMMAND ${READELF} -r ${ELF} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed OR NOT text MATCHES "There are no relocations in this file")
  message(FATAL_ERROR
    "the test kernel needs relocations, so it would not run where the stub places it:\n${text}")
endif()
