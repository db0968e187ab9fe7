# Fails unless the library's dynamic symbol table defines exactly the six functions and the
# clock, coverage, application check, next-due and debugging extensions.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libemul.so> -P check_exports.cmake
set(expected DataSendToPort EmulCheckApplication EmulGetDebugger EmulNextDue EmulReadCoverage
    EmulSetClock EmulStartCoverage GetEmulVersion GetTerminalData InitEmulator SetPinState
    TerminalKeyPress)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

set(defined "")
string(REPLACE "\n" ";" lines "${output}")
foreach(line IN LISTS lines)
    # "<address> <type> <name>"; the name is the last word.
    if(line MATCHES "([^ \t]+)[ \t]*$")
        list(APPEND defined "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(SORT defined)

if(NOT defined STREQUAL expected)
    message(FATAL_ERROR "${LIBRARY} defines\n  ${defined}\nbut should define exactly\n  ${expected}\n"
                        "nm output:\n${output}")
endif()
message(STATUS "${LIBRARY} exports exactly: ${defined}")
