# Tests run by pytest under Debian's own Python, whatever other Python comes first on the
# path: it has the modules the tests import from Debian's packages (pytest, pyserial,
# jsonschema, PyYAML, pyatspi).
find_program(TAVRIK_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TAVRIK_SYSTEM_PYTHON)
    set(TAVRIK_SYSTEM_PYTHON python3)
endif()

# add_pytest_test(<name> <file or folder> [LAUNCHER <command...>] [PYTEST_ARGS <args...>]
#                 [ENVIRONMENT <VAR=value...>])
# One ctest test of pytest over the file or folder, quiet and without its cache folder in the
# source tree; LAUNCHER goes before Python (a private X server); TIMEOUT 300 s. Bytecode is
# not written, so the source tree stays as it was.
function(add_pytest_test name path)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LAUNCHER;PYTEST_ARGS;ENVIRONMENT")
    add_test(NAME ${name}
        COMMAND ${arg_LAUNCHER} ${TAVRIK_SYSTEM_PYTHON} -m pytest -q -p no:cacheprovider
                ${arg_PYTEST_ARGS} ${path})
    list(APPEND arg_ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "${arg_ENVIRONMENT}")
endfunction()
