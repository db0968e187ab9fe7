# Writes a JSON Schema the program prints:
#   cmake -D PROGRAM=<emulator-run> -D OPTION=<--print-schema...> -D OUTPUT=<file> -P print_schema.cmake
execute_process(COMMAND "${PROGRAM}" "${OPTION}"
    OUTPUT_FILE "${OUTPUT}.new" RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}.new")
    message(FATAL_ERROR "${PROGRAM} ${OPTION} failed (${status}): ${errors}")
endif()
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
