# The component template: every component looks alike, so anything can be
# found by guessing. For a component NAME:
#   src/NAME/NAME.hpp      its entry class, the public face (cache/cache.hpp:
#                          TALQCacheModule; queue/queue.hpp: TALQQueueManager)
#   src/NAME/config.hpp    its settings
#   src/NAME/backend.hpp   the interface its backends implement, and
#   src/NAME/backends/     the backends (where it has any)
#   src/NAME/internal/     helpers no other component includes: codecs,
#                          connections, parsers (checked by talq_layering)
#   src/NAME/NAME_py.cpp   its bindings, or src/NAME/py/*.cpp when they need
#                          several files (with the enum casters in NAME_py.hpp)
#   src/NAME/CMakeLists.txt   one talq_component(NAME ...) call, below
#   tests/cpp/NAME/        its tests, FILE_test.cpp for src/NAME/FILE.hpp;
#                          shared fakes and helpers in tests/cpp/support/
# Everything is in namespace talq (file-internal helpers may nest a
# detail-style namespace). A component includes only base and the components
# of its DEPS/PRIVATE_DEPS (talq_layering checks it).
#
# talq_component(NAME
#   SOURCES  a.cpp b.cpp          # the component's core code (no Python)
#   BINDINGS NAME_py.cpp          # its binding files: compiled into the extension only
#   DEPS     talq_base talq_fs    # components and libraries its headers need (public)
#   PRIVATE_DEPS PkgConfig::HIREDIS   # libraries only its .cpp files use
#   TESTS    NAME/a_test.cpp      # files under tests/cpp/, built into talq_NAME_tests
#   TEST_DEPS GTest::gmock)       # extra libraries of those tests
#
# How to add a component:
#   1. Put its code in src/NAME/ laid out as the template above, and write
#      src/NAME/CMakeLists.txt with one talq_component(NAME ...) call; add
#      `add_subdirectory(NAME)` to src/CMakeLists.txt after the components it
#      uses. Its target is talq_NAME; headers are included as "NAME/file.hpp".
#   2. Libraries only the component's .cpp files use (hiredis, rabbitmq-c,
#      OpenSSL, RE2) go in PRIVATE_DEPS: find them once in the top-level
#      CMakeLists.txt (pkg_check_modules(... IMPORTED_TARGET ...)), and keep
#      their headers out of the component's own headers, so nothing else
#      compiles against them. Its tests get them too.
#   3. Binding files (NAME_py.cpp, or py/FILE.cpp) go in BINDINGS; register
#      their type factories in src/py/bindings.hpp and in the table of
#      src/py/module.cpp.
#   4. Tests (NAME/FILE_test.cpp) go in TESTS: one executable talq_NAME_tests
#      linked with the component, its private libraries, GoogleTest and
#      tests/cpp/support/.
#
# Every target gets talq_warnings (warnings are errors with TALQ_WERROR=ON)
# and the sanitizer flags of the build.
function(talq_component NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;BINDINGS;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(target talq_${NAME})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${TALQ_SOURCE_ROOT})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} talq_warnings)
  else()
    # Header-only component.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${TALQ_SOURCE_ROOT})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TALQ_COMPONENT_TARGETS ${target})

  foreach(binding ${ARG_BINDINGS})
    get_filename_component(binding_path ${binding} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY TALQ_BINDING_SOURCES ${binding_path})
  endforeach()

  if(TALQ_BUILD_TESTS AND ARG_TESTS)
    list(TRANSFORM ARG_TESTS PREPEND ${TALQ_TEST_ROOT}/)
    add_executable(${target}_tests ${ARG_TESTS})
    target_include_directories(${target}_tests PRIVATE ${TALQ_TEST_ROOT})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS} talq_warnings
                          GTest::gtest GTest::gtest_main)
    # Labelled with the component: scripts/test --quick NAME runs `ctest -L ^NAME$`.
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${NAME})
  endif()
endfunction()
