# The layering check, run by CTest as `talq_layering`:
#   cmake -DTALQ_SOURCE_ROOT=<src> -DTALQ_TEST_ROOT=<tests/cpp> -P CheckLayering.cmake
#
# Every target sees all of src/ on its include path, so the compiler stops no
# new arrow between components. This reads them instead: each component's
# allowed set is itself plus the components named (as talq_NAME) in the DEPS
# and PRIVATE_DEPS of its talq_component call, followed transitively through
# their DEPS. Every `#include "X/..."` (or <X/...>) whose first segment X is a
# directory of src/ must name a component in that set; includes of anything
# else (system and library headers, a component's own relative paths) are
# not judged, but a path with ../ is refused. So base, which names no
# component, includes none; and app, which no component names, is included
# by none.
#
# The tests of component X live in tests/cpp/X/.
#
# A component's internal/ folder is its own: `#include "X/internal/..."` is
# refused anywhere but in X's files and X's tests.
#
# Checked: every file under src/<c>/ and the component's test files (its
# TESTS list, which may also include tests/cpp/support/). A component's
# binding files (*_py.cpp, *_py.hpp, and its py/ folder) may include the same
# set plus the binding toolkit py/; what they may write is scripts/lint-
# bindings' check. Not checked: the binding toolkit src/py/ (the module
# entry names every component) and tests/cpp/support/, shared by all.
cmake_minimum_required(VERSION 3.25)

if(NOT TALQ_SOURCE_ROOT OR NOT TALQ_TEST_ROOT)
  message(FATAL_ERROR "usage: cmake -DTALQ_SOURCE_ROOT=<src> -DTALQ_TEST_ROOT=<tests/cpp> -P CheckLayering.cmake")
endif()

set(keywords SOURCES BINDINGS DEPS PRIVATE_DEPS TESTS TEST_DEPS)

# The arguments of the talq_component call in src/<dir>/CMakeLists.txt:
# sets <dir>_NAME, <dir>_DEPS (components named in DEPS), <dir>_PRIVATE
# (components named in PRIVATE_DEPS) and <dir>_TESTS in the caller.
function(read_component dir)
  set(list_file ${TALQ_SOURCE_ROOT}/${dir}/CMakeLists.txt)
  file(STRINGS ${list_file} lines)
  set(text "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(APPEND text " ${line}")
  endforeach()
  if(NOT text MATCHES "talq_component\\(([^)]*)\\)")
    message(FATAL_ERROR "${list_file}: no talq_component(...) call")
  endif()
  separate_arguments(args UNIX_COMMAND "${CMAKE_MATCH_1}")
  list(POP_FRONT args name)
  set(section "")
  foreach(section_name ${keywords})
    set(found_${section_name} "")
  endforeach()
  foreach(arg IN LISTS args)
    if(arg IN_LIST keywords)
      set(section ${arg})
    elseif(section STREQUAL "DEPS" OR section STREQUAL "PRIVATE_DEPS")
      # Two steps: ${CMAKE_MATCH_1} in the same if() would be the previous match.
      if(arg MATCHES "^talq_(.+)$")
        set(dep ${CMAKE_MATCH_1})
        if(IS_DIRECTORY ${TALQ_SOURCE_ROOT}/${dep})
          list(APPEND found_${section} ${dep})
        endif()
      endif()
    elseif(section STREQUAL "TESTS")
      list(APPEND found_TESTS ${arg})
    endif()
  endforeach()
  set(${dir}_NAME ${name} PARENT_SCOPE)
  set(${dir}_DEPS ${found_DEPS} PARENT_SCOPE)
  set(${dir}_PRIVATE ${found_PRIVATE_DEPS} PARENT_SCOPE)
  set(${dir}_TESTS ${found_TESTS} PARENT_SCOPE)
endfunction()

file(GLOB entries RELATIVE ${TALQ_SOURCE_ROOT} ${TALQ_SOURCE_ROOT}/*)
set(source_dirs "")
set(components "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${TALQ_SOURCE_ROOT}/${entry})
    list(APPEND source_dirs ${entry})
    if(EXISTS ${TALQ_SOURCE_ROOT}/${entry}/CMakeLists.txt AND NOT entry STREQUAL "py")
      list(APPEND components ${entry})
    endif()
  endif()
endforeach()
foreach(c IN LISTS components)
  read_component(${c})
  if(NOT ${c}_NAME STREQUAL c)
    message(FATAL_ERROR "src/${c}/CMakeLists.txt declares talq_component(${${c}_NAME}); expected ${c}")
  endif()
endforeach()

# Public dependencies, followed transitively.
function(public_closure c out)
  set(seen ${c})
  set(queue ${${c}_DEPS})
  while(queue)
    list(POP_FRONT queue next)
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND queue ${${next}_DEPS})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

set(failures "")

# Reports each include in `file` (shown as `shown`) of a src/ directory that
# is not in `allowed`.
function(check_file file shown allowed owner)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[\"<]([^\">]+)[\">]" _ "${line}")
    set(path ${CMAKE_MATCH_1})
    # A path climbing out with ../ would pass unjudged: components are
    # included by their src/ path only.
    if(path MATCHES "(^|/)\\.\\./")
      string(APPEND failures "\n  ${shown}: #include \"${path}\": include by the path under src/, not with ../")
      continue()
    endif()
    if(NOT path MATCHES "^([^/]+)/")
      continue()
    endif()
    set(target ${CMAKE_MATCH_1})
    if(NOT target IN_LIST source_dirs)
      continue()
    endif()
    if(path MATCHES "^[^/]+/internal/" AND NOT target STREQUAL owner)
      string(APPEND failures "\n  ${shown}: #include \"${path}\": only ${target} includes its internal/ files")
      continue()
    endif()
    if(target IN_LIST allowed)
      continue()
    endif()
    if(owner STREQUAL "base")
      set(why "base includes no component")
    elseif(target STREQUAL "app")
      set(why "no component includes app/")
    elseif(target STREQUAL "py")
      set(why "only binding files (*_py.cpp) include the binding toolkit py/")
    else()
      list(JOIN allowed ", " allowed_text)
      set(why "${owner} may include only ${allowed_text} (its DEPS and PRIVATE_DEPS, transitively)")
    endif()
    string(APPEND failures "\n  ${shown}: #include \"${path}\": ${why}")
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(c IN LISTS components)
  public_closure(${c} allowed)
  foreach(private IN LISTS ${c}_PRIVATE)
    public_closure(${private} more)
    list(APPEND allowed ${more})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  list(SORT allowed)

  file(GLOB_RECURSE files RELATIVE ${TALQ_SOURCE_ROOT}
       ${TALQ_SOURCE_ROOT}/${c}/*.hpp ${TALQ_SOURCE_ROOT}/${c}/*.cpp ${TALQ_SOURCE_ROOT}/${c}/*.h
       ${TALQ_SOURCE_ROOT}/${c}/*.inc)
  foreach(file IN LISTS files)
    if(file MATCHES "_py\\.(cpp|hpp)$" OR file MATCHES "^[^/]+/py/")
      check_file(${TALQ_SOURCE_ROOT}/${file} "src/${file}" "${allowed};py" ${c})
    else()
      check_file(${TALQ_SOURCE_ROOT}/${file} "src/${file}" "${allowed}" ${c})
    endif()
  endforeach()

  foreach(test IN LISTS ${c}_TESTS)
    if(NOT test MATCHES "^${c}/")
      string(APPEND failures "\n  src/${c}/CMakeLists.txt: test ${test}: the tests of ${c} live in tests/cpp/${c}/")
    endif()
    if(EXISTS ${TALQ_TEST_ROOT}/${test})
      check_file(${TALQ_TEST_ROOT}/${test} "tests/cpp/${test}" "${allowed}" ${c})
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "includes outside the declared dependencies, or tests outside tests/cpp/<c>/:${failures}")
endif()
list(LENGTH components count)
message(STATUS "layering: ${count} components, every include within its declared dependencies")
