# Helpers every package's CMakeLists.txt uses.

# quorvane_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per package folder; the include root is the project root,
# so code includes "internal/base/error.h".
function(quorvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# quorvane_tests(<package> [NAME <exe>] SOURCES ... DEPS ... [LABELS unit|peer|e2e|large] [TIMEOUT s])
# One GoogleTest executable; its tests are named "<package>/<Suite>.<Test>" so that
# `ctest -R '^<package>/'` selects a package.
function(quorvane_tests package)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_NAME)
    set(A_NAME ${package}_test)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE
    QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${A_NAME}
    TEST_PREFIX "${package}/"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "QUORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# quorvane_embed(<target> <symbol> <file>)
# Embeds a file into <target> at build time as
#   extern const std::string_view <symbol>;   (namespace quorvane::embedded)
function(quorvane_embed target symbol file)
  get_filename_component(_abs ${file} ABSOLUTE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${_abs} -DOUT=${_out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${_abs} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "embedding ${file}")
  target_sources(${target} PRIVATE ${_out})
endfunction()
