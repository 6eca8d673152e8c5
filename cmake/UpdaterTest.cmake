include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/UpdaterTestBatches.cmake)

# UPDATER_TEST_OBJECTS_FROM=<build folder of the shipped build>: the sanitizer build links the test
# programs and the testbed from the object files that build compiled, rather than compiling the
# same code a second time. The test-side code is not what the sanitizers are there for; the code
# under test is still built here, with them. The folder must be a build of this source tree, built
# first (scripts/test.sh does both in that order).
set(UPDATER_TEST_OBJECTS_FROM "" CACHE PATH
    "Shipped build whose test-side object files the test programs are linked from")
if(UPDATER_TEST_OBJECTS_FROM)
    if(NOT EXISTS ${UPDATER_TEST_OBJECTS_FROM}/CMakeCache.txt)
        message(FATAL_ERROR "UPDATER_TEST_OBJECTS_FROM: ${UPDATER_TEST_OBJECTS_FROM} is not a build folder")
    endif()
    load_cache(${UPDATER_TEST_OBJECTS_FROM} READ_WITH_PREFIX FROM_ CMAKE_HOME_DIRECTORY UPDATER_SANITIZE)
    if(NOT FROM_CMAKE_HOME_DIRECTORY STREQUAL CMAKE_SOURCE_DIR OR FROM_UPDATER_SANITIZE)
        message(FATAL_ERROR "UPDATER_TEST_OBJECTS_FROM: ${UPDATER_TEST_OBJECTS_FROM} is not a "
            "shipped build of ${CMAKE_SOURCE_DIR}")
    endif()
endif()

# The object files of <target>'s <sources> in the shipped build, named as CMake names them.
function(updater_test_objects out target)
    file(RELATIVE_PATH dir ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    set(objs)
    foreach(src IN LISTS ARGN)
        string(REPLACE "../" "__/" src "${src}")
        list(APPEND objs ${UPDATER_TEST_OBJECTS_FROM}/${dir}/CMakeFiles/${target}.dir/${src}.o)
    endforeach()
    set_source_files_properties(${objs} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    set(${out} ${objs} PARENT_SCOPE)
endfunction()

# updater_test_library(<name> <sources>...): a static library of the testbed's side, compiled with
# optimisation (the testbed does the work of every test), or linked from the shipped build's
# objects (UPDATER_TEST_OBJECTS_FROM).
function(updater_test_library name)
    if(UPDATER_TEST_OBJECTS_FROM)
        updater_test_objects(objs ${name} ${ARGN})
        add_library(${name} STATIC ${objs})
        set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
    else()
        add_library(${name} STATIC ${ARGN})
        updater_test_code(${name} OPTIMIZED)
    endif()
endfunction()

# Test-side code (test programs, the testbed) in the sanitizer build: AddressSanitizer only. The
# test programs' own code builds without optimisation in both builds (the testbed, which does the
# work of every test, keeps it).
# The code under test keeps both sanitizers and its optimisation; undefined-behaviour checks and
# optimising the tests' own code would double their build time for little.
function(updater_test_code target)
    cmake_parse_arguments(C "OPTIMIZED" "" "" ${ARGN})
    if(UPDATER_SANITIZE)
        target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
        if(NOT C_OPTIMIZED)
            target_compile_options(${target} PRIVATE -O0)
        endif()
    elseif(NOT C_OPTIMIZED)
        # The test programs' own code at -O0 in the shipped build as well: it builds in a fraction
        # of the time, and the code under test keeps its flags.
        target_compile_options(${target} PRIVATE -O0)
    endif()
endfunction()

# One precompiled header for every test program: GoogleTest and the standard headers most tests
# use. Parsing GoogleTest alone took seconds per test file; the test programs now load it instead.
# The header is compiled once, with the test programs' own flags (updater_test_code).
set(UPDATER_TEST_PCH_SRC ${CMAKE_BINARY_DIR}/updater_test_pch.cpp)
file(CONFIGURE OUTPUT ${UPDATER_TEST_PCH_SRC} CONTENT "// The precompiled header's own unit.\n")
add_library(updater_test_pch STATIC ${UPDATER_TEST_PCH_SRC})
updater_test_code(updater_test_pch)
target_link_libraries(updater_test_pch PRIVATE GTest::gtest)
target_precompile_headers(updater_test_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test_pch.h)

# updater_add_test(<name> SOURCES ... LIBS ... [DEPENDS <targets>...]): one GoogleTest program;
# every TEST becomes a CTest test (in the sanitizer build, part of a batch: see below) with its
# scratch space under the build tree, never the host's /tmp. DEPENDS: targets built before the
# program (such as the updater, which the program runs).
#
# In the sanitizer build (UPDATER_TEST_OBJECTS_FROM):
#   OWN_SOURCES <files>: files whose code names something of this build (a path, the date of the
#       build) are compiled here; the program's other files come from the shipped build.
#   END_TO_END: the program's own process holds the harness only (the testbed and its checks):
#       what it tests runs as programs in the appliance (the updater binary) or is the testbed
#       itself. The shipped build's program runs, against the sanitized updater: a sanitized test
#       process makes each of its many forks and exits several times dearer, for no check of the
#       code under test.
#   The other programs run their tests in batches (UpdaterTestBatches.cmake), but for those
#   marked ISOLATED, whose tests must each have a process of their own.
function(updater_add_test name)
    cmake_parse_arguments(T "END_TO_END;ISOLATED" "TIMEOUT" "SOURCES;LIBS;DEPENDS;OWN_SOURCES"
        ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    if(UPDATER_TEST_OBJECTS_FROM AND T_END_TO_END)
        file(RELATIVE_PATH dir ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
        add_executable(${name} IMPORTED)
        set_target_properties(${name} PROPERTIES
            IMPORTED_LOCATION ${UPDATER_TEST_OBJECTS_FROM}/${dir}/${name})
    else()
        # The files shared by both builds compile as one unit when there are several: each test
        # file alone spent about a second loading the precompiled header and instantiating the
        # same GoogleTest and testbed code as its neighbours.
        set(shared ${T_SOURCES})
        if(T_OWN_SOURCES)
            list(REMOVE_ITEM shared ${T_OWN_SOURCES})
            set_source_files_properties(${T_OWN_SOURCES} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
        list(LENGTH shared shared_count)
        if(UPDATER_TEST_OBJECTS_FROM)
            if(shared_count GREATER 1)
                set(shared Unity/unity_0_cxx.cxx)  # the unit CMake made of them
            endif()
            updater_test_objects(objs ${name} ${shared})
            add_executable(${name} ${objs} ${T_OWN_SOURCES})
            set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
            set(own ${T_OWN_SOURCES})
        else()
            add_executable(${name} ${T_SOURCES})
            if(shared_count GREATER 1)
                set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
            endif()
            set(own ${T_SOURCES})
        endif()
        if(own)
            updater_test_code(${name})
            target_precompile_headers(${name} REUSE_FROM updater_test_pch)
            # Through a precompiled header GCC 12 no longer takes the standard library's inlined
            # string copies as system code, and reports its known false bounds and overflow
            # findings in them.
            target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                -Wno-stringop-overread -Wno-restrict)
        endif()
        target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
            Threads::Threads)
        if(T_DEPENDS)
            add_dependencies(${name} ${T_DEPENDS})
        endif()
    endif()
    set(dir ${UPDATER_TEST_WORKDIR}/${name})
    file(MAKE_DIRECTORY ${dir})
    # The environment goes in through env(1) in front of the program: a list-valued ENVIRONMENT
    # property does not survive test discovery (only its first entry would be set). Not "cmake -E
    # env": loading cmake costs about 50 ms of CPU, once per test.
    find_program(UPDATER_ENV_PROGRAM env REQUIRED)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${UPDATER_ENV_PROGRAM}
        "TEST_TMPDIR=${dir}" "TMPDIR=${dir}" "UPDATER_TEST_WORKDIR=${dir}"
        "UPDATER_BIN=${UPDATER_BIN_PATH}" "TESTBED_STANDINS=${TESTBED_STANDINS_DIR}")
    # The programs given longer limits hold the long tests (the fault matrix, the kill points, the
    # rehearsals): ctest starts the costliest first, so that a fresh build (which has no record of
    # earlier times) does not end its run on them with the cores half idle.
    if(UPDATER_TEST_OBJECTS_FROM AND NOT T_END_TO_END AND NOT T_ISOLATED)
        # The sanitizer build's own programs run their tests in batches (UpdaterTestBatches.cmake),
        # fewer to a batch where the tests are long.
        math(EXPR size "960 / ${T_TIMEOUT}")
        if(size LESS 1)
            set(size 1)
        endif()
        updater_add_test_batches(${name} TIMEOUT ${T_TIMEOUT} SIZE ${size})
    else()
        gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 30
            PROPERTIES
                TIMEOUT ${T_TIMEOUT}
                COST ${T_TIMEOUT})
    endif()
endfunction()
