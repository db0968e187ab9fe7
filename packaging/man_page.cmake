# Makes one gzipped manual page with help2man from a program's --help and --version:
#   cmake -D PROGRAM=<program> -D HELP2MAN=<help2man> -D GZIP=<gzip> -D NAME=<one-line summary>
#         -D INCLUDE=<help2man include file> -D OUTPUT=<page.1> -P man_page.cmake
# Only the first line of --version goes in (the program and its version): the lines after it
# name the library found at build time, which another may replace at run time.
execute_process(COMMAND "${PROGRAM}" --version
    OUTPUT_VARIABLE version RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --version failed (${status}): ${errors}")
endif()
string(REGEX MATCH "^[^\n]+" version "${version}")
execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${NAME}"
                        "--include=${INCLUDE}" "--version-string=${version}"
                        "--output=${OUTPUT}" "${PROGRAM}"
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${GZIP}" -9nf "${OUTPUT}" COMMAND_ERROR_IS_FATAL ANY)
