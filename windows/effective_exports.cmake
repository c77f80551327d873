# Run as a script (cmake -P) at build time, after the library's objects are
# compiled: writes DEF_OUT, the module definition file DEF_IN restricted to
# the exports that can be linked from the objects in OBJECTS (a ';'-separated
# list), and LEFT_OUT, one line per export left out with the reason.
#
# exports/ZeltoLD.def lists all exports under their fixed ordinals, and a DLL
# cannot be linked while one of them, or code it reaches, is missing. While
# the library is being written that is the normal state of things; this step
# keeps the cross-build linking and says what is left out and why. An export
# is left out when no object defines it, or when the objects it reaches refer
# to a function or variable of the library that no object defines yet. Once
# the library is complete, DEF_OUT equals DEF_IN line for line.
cmake_minimum_required(VERSION 3.20)

# Symbols of the library itself: the two namespaces, the C exports and the
# other names of the definition file. Other undefined symbols come from the
# system and runtime libraries.
set(own_symbol "^(_ZN5zelto|_ZN8platform|_ZNK5zelto|_ZNK8platform|LD_)")

set(index 0)
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  set(undefined_${index} "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ +U ([^ ]+)$")
      list(APPEND undefined_${index} ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[0-9a-f]+ [TDBRC] ([^ .][^ ]*)$")
      # The first object that defines a symbol is the one the link takes.
      if(NOT DEFINED definer_${CMAKE_MATCH_1})
        set(definer_${CMAKE_MATCH_1} ${index})
      endif()
    endif()
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()

# Writes into `result` the library symbols that the objects reached from
# `start` (an object index) refer to and that no object defines.
function(unresolved_from start result)
  set(pending ${start})
  set(seen ${start})
  set(missing "")
  while(pending)
    list(POP_FRONT pending current)
    foreach(symbol IN LISTS undefined_${current})
      if(DEFINED definer_${symbol})
        set(next ${definer_${symbol}})
        if(NOT next IN_LIST seen)
          list(APPEND seen ${next})
          list(APPEND pending ${next})
        endif()
      elseif(symbol MATCHES "${own_symbol}" OR symbol IN_LIST export_names)
        list(APPEND missing ${symbol})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES missing)
  set(${result} "${missing}" PARENT_SCOPE)
endfunction()

file(STRINGS ${DEF_IN} lines)
set(export_names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
    list(APPEND export_names ${CMAKE_MATCH_1})
  endif()
endforeach()
set(out "")
set(left_out "")
set(left_out_names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
    set(name ${CMAKE_MATCH_1})
    if(NOT DEFINED definer_${name})
      string(APPEND left_out "${name} not written yet\n")
      list(APPEND left_out_names ${name})
      continue()
    endif()
    unresolved_from(${definer_${name}} missing)
    if(missing)
      list(GET missing 0 first)
      list(LENGTH missing count)
      string(APPEND left_out "${name} reaches code not written yet: ${first} (${count} missing)\n")
      list(APPEND left_out_names ${name})
      continue()
    endif()
  endif()
  string(APPEND out "${line}\n")
endforeach()

if(left_out_names)
  list(JOIN left_out_names " " text)
  message(STATUS "ZeltoLD.dll: exports left out until their code is complete: ${text}")
endif()

# Rewrite only on change, so an unchanged list does not relink.
foreach(pair "DEF_OUT;out" "LEFT_OUT;left_out")
  list(GET pair 0 file_var)
  list(GET pair 1 content_var)
  set(old "")
  if(EXISTS ${${file_var}})
    file(READ ${${file_var}} old)
  endif()
  if(NOT old STREQUAL "${${content_var}}")
    file(WRITE ${${file_var}} "${${content_var}}")
  endif()
endforeach()
