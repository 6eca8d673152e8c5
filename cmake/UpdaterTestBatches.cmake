# Tests run in batches: one CTest test per run of up to <size> consecutive tests of a program, in
# one process. The sanitizer build runs its test programs this way: a sanitized process costs
# about 70 ms of CPU to start and to check for leaks at its exit, more than most of its tests, and
# a suite's shared appliance is made once per batch instead of once per test.
#
# Included twice: by the build (updater_add_test_batches), and by ctest before it runs the tests
# (updater_write_test_batches), which lists the program's tests and writes the batches.

set(UPDATER_TEST_BATCHES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# updater_add_test_batches(<target> TIMEOUT <seconds per test> SIZE <tests per batch>)
function(updater_add_test_batches target)
    cmake_parse_arguments(B "" "TIMEOUT;SIZE" "" ${ARGN})
    set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches")
    get_property(executor TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
    file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"if(EXISTS \"$<TARGET_FILE:${target}>\")
  if(NOT EXISTS \"${base}_tests.cmake\" OR
     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR
     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"${base}_tests.cmake\" IS_NEWER_THAN [==[${UPDATER_TEST_BATCHES_SCRIPT}]==])
    include([==[${UPDATER_TEST_BATCHES_SCRIPT}]==])
    updater_write_test_batches(
      PROGRAM [==[${target}]==]
      EXECUTABLE [==[$<TARGET_FILE:${target}>]==]
      EXECUTOR [==[${executor}]==]
      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      TIMEOUT ${B_TIMEOUT}
      SIZE ${B_SIZE}
      OUTPUT [==[${base}_tests.cmake]==])
  endif()
  include(\"${base}_tests.cmake\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# At test time: writes OUTPUT with the batches of the program's tests (its disabled tests left
# out, as a plain run of the program leaves them). Each batch is named "<program>/<n>: <suites>" and
# allowed TIMEOUT seconds per test it holds, which is also its cost.
function(updater_write_test_batches)
    cmake_parse_arguments(B "" "PROGRAM;EXECUTABLE;WORKING_DIRECTORY;TIMEOUT;SIZE;OUTPUT"
        "EXECUTOR" ${ARGN})
    execute_process(
        COMMAND ${B_EXECUTOR} ${B_EXECUTABLE} --gtest_list_tests
        WORKING_DIRECTORY ${B_WORKING_DIRECTORY}
        TIMEOUT 30
        OUTPUT_VARIABLE listing
        ERROR_VARIABLE errors
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${B_EXECUTABLE} --gtest_list_tests failed (${status}):\n"
            "${listing}${errors}")
    endif()
    set(script "")
    set(suite "")
    set(suites "")
    set(batch "")
    set(count 0)
    set(number 0)
    # One batch: a test running the program with a filter naming its tests.
    macro(flush)
        if(count GREATER 0)
            math(EXPR number "${number} + 1")
            math(EXPR limit "${B_TIMEOUT} * ${count}")
            string(REPLACE ";" ":" filter "${batch}")
            string(REPLACE ";" " " shown "${suites}")
            set(name "${B_PROGRAM}/${number}: ${shown}")
            set(command "")
            foreach(word IN LISTS B_EXECUTOR)
                string(APPEND command " [==[${word}]==]")
            endforeach()
            string(APPEND script
                "add_test([==[${name}]==]${command} [==[${B_EXECUTABLE}]==] "
                "[==[--gtest_filter=${filter}]==])\n"
                "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY "
                "[==[${B_WORKING_DIRECTORY}]==] TIMEOUT ${limit} COST ${limit})\n")
            set(batch "")
            set(suites "")
            set(count 0)
        endif()
    endmacro()
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
        # A comment (the parameter of a parameterised test) follows two spaces and "#".
        string(REGEX REPLACE "  #.*" "" line "${line}")
        if(line MATCHES "^([^ ].*)\\.$")
            set(suite "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
            set(test "${CMAKE_MATCH_1}")
            if(test MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
                continue()
            endif()
            list(APPEND batch "${suite}.${test}")
            # (ctest reads this file without the policies of the build: no IN_LIST.)
            list(FIND suites "${suite}" seen)
            if(seen EQUAL -1)
                list(APPEND suites "${suite}")
            endif()
            math(EXPR count "${count} + 1")
            if(count EQUAL B_SIZE)
                flush()
            endif()
        endif()
    endforeach()
    flush()
    file(WRITE "${B_OUTPUT}" "${script}")
endfunction()
