# Run as a script (cmake -P) at build time, after the library's objects are
# compiled: writes DEF_OUT, the module definition file DEF_IN restricted to
# the exports that the objects in OBJECTS (a ';'-separated list) define.
#
# exports/ZeltoLD.def lists all exports under their fixed ordinals, and the
# linker refuses a definition file naming a function that no object defines.
# While the library is being written, some exports are not there yet; this
# step keeps the cross-build linking and says which ones are left out. Once
# every export is defined, DEF_OUT equals DEF_IN line for line.
cmake_minimum_required(VERSION 3.20)

set(defined "")
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} -g --defined-only ${object}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REGEX MATCHALL "[ \t][TtDdBbRr] [A-Za-z_][A-Za-z0-9_]*" entries "${symbols}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^[ \t][TtDdBbRr] " "" name "${entry}")
    list(APPEND defined ${name})
  endforeach()
endforeach()

file(STRINGS ${DEF_IN} lines)
set(out "")
set(missing "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
    if(NOT CMAKE_MATCH_1 IN_LIST defined)
      list(APPEND missing ${CMAKE_MATCH_1})
      continue()
    endif()
  endif()
  string(APPEND out "${line}\n")
endforeach()

if(missing)
  list(JOIN missing " " missing_text)
  message(STATUS "ZeltoLD.dll: exports not defined yet, left out: ${missing_text}")
  string(APPEND out "; not defined yet, left out: ${missing_text}\n")
endif()

# Rewrite only on change, so an unchanged list does not relink.
set(old "")
if(EXISTS ${DEF_OUT})
  file(READ ${DEF_OUT} old)
endif()
if(NOT old STREQUAL out)
  file(WRITE ${DEF_OUT} "${out}")
endif()
