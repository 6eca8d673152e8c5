# Script mode: builds an ICU common data package holding only the named items, taken from the
# distribution's static data archive, as assembly source that defines the data entry point.
#   cmake -DARCHIVE=libicudata.a -DITEMS=a,b -DWORK_DIR=dir -DOUT=file.S
#         -DAR=ar -DOBJCOPY=objcopy -DICUPKG=icupkg -DGENCCODE=genccode -P icu_data_subset.cmake
foreach(var ARCHIVE ITEMS WORK_DIR OUT AR OBJCOPY ICUPKG GENCCODE)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "icu_data_subset: ${var} is not set")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " cmd "${ARGN}")
        message(FATAL_ERROR "icu_data_subset: '${cmd}' failed (${rc}):\n${out}${err}")
    endif()
    set(run_out "${out}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" items "${ITEMS}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/full ${WORK_DIR}/items ${WORK_DIR}/subset ${WORK_DIR}/out)

# The archive holds one object, "<package>_dat.o", whose read-only data is the whole package;
# the package is named after the ICU version and byte order (icudt72l), its entry point drops the
# byte order letter (icudt72_dat).
run(${AR} t ${ARCHIVE})
string(STRIP "${run_out}" member)
if(NOT member MATCHES "^(icudt[0-9]+)([lbe])_dat\\.o$")
    message(FATAL_ERROR "icu_data_subset: unexpected members in ${ARCHIVE}: ${member}")
endif()
set(entry ${CMAKE_MATCH_1})
set(package ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
run(${AR} x ${ARCHIVE} ${member})
run(${OBJCOPY} -O binary --only-section=.rodata ${member} full/${package}.dat)

# Extract the kept items, then pack them into a new package of the same name.
set(list_file ${WORK_DIR}/items.txt)
string(REPLACE ";" "\n" items_text "${items}")
file(WRITE ${list_file} "${items_text}\n")
foreach(item IN LISTS items)
    run(${ICUPKG} -d items -x ${item} full/${package}.dat)
endforeach()
run(${ICUPKG} -s items -a ${list_file} new subset/${package}.dat)
run(${ICUPKG} -l subset/${package}.dat)
string(REGEX REPLACE "\n$" "" packed "${run_out}")
string(REPLACE "\n" ";" packed "${packed}")
list(SORT packed)
set(wanted ${items})
list(SORT wanted)
if(NOT packed STREQUAL wanted)
    message(FATAL_ERROR "icu_data_subset: the package holds '${packed}', not '${wanted}'")
endif()

run(${GENCCODE} -q -a gcc --skip-dll-export -e ${entry} -d out subset/${package}.dat)
run(${CMAKE_COMMAND} -E copy_if_different out/${package}_dat.S ${OUT})
