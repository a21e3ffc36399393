# Helpers every package's CMakeLists.txt uses.

# quorvane_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per package folder. Code includes headers by their path
# from the project root ("internal/base/error.h"), but each library exports
# an include root of its own that holds only its package's headers, so a
# package sees the headers of just the packages it links.
function(quorvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  quorvane_include_root(${name} _root)
  target_include_directories(${name} PUBLIC ${_root})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# quorvane_include_root(<library> <out-var> [NESTED])
# Lays out <build>/include/<library>/<package path>/ with a link to each
# header of the package folder and of its subfolders that are no package of
# their own (with NESTED: of all subfolders), and gives that root. Made
# afresh at each configure; the header search is re-checked at each build,
# so a new header needs no extra step.
function(quorvane_include_root name out)
  cmake_parse_arguments(A "NESTED" "" "" ${ARGN})
  set(_root ${PROJECT_BINARY_DIR}/include/${name})
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(REMOVE_RECURSE ${_root})
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(_h IN LISTS _headers)
    if(_h MATCHES "(^|/)node_modules/")
      continue()
    endif()
    # A header below a nested package belongs to that package.
    get_filename_component(_dir ${_h} DIRECTORY)
    set(_nested FALSE)
    while(_dir AND NOT A_NESTED)
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/CMakeLists.txt)
        set(_nested TRUE)
        break()
      endif()
      get_filename_component(_dir ${_dir} DIRECTORY)
    endwhile()
    if(_nested)
      continue()
    endif()
    get_filename_component(_linkdir ${_root}/${_rel}/${_h} DIRECTORY)
    file(MAKE_DIRECTORY ${_linkdir})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${_h} ${_root}/${_rel}/${_h} SYMBOLIC)
  endforeach()
  set(${out} ${_root} PARENT_SCOPE)
endfunction()

# quorvane_check_package_list(<packages>)
# Stops the configure when a folder with a CMakeLists.txt is missing from the
# top-level list, so that no package and none of its tests drop out unseen.
function(quorvane_check_package_list packages)
  file(GLOB_RECURSE _lists RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/internal/CMakeLists.txt ${PROJECT_SOURCE_DIR}/imagerepo/CMakeLists.txt
       ${PROJECT_SOURCE_DIR}/cmd/CMakeLists.txt ${PROJECT_SOURCE_DIR}/tests/CMakeLists.txt
       ${PROJECT_SOURCE_DIR}/bench/CMakeLists.txt ${PROJECT_SOURCE_DIR}/ui/CMakeLists.txt)
  foreach(_l IN LISTS _lists)
    if(_l MATCHES "(^|/)node_modules/")
      continue()
    endif()
    get_filename_component(_d ${_l} DIRECTORY)
    if(NOT _d IN_LIST packages)
      message(FATAL_ERROR "${_d} has a CMakeLists.txt but is not in QUORVANE_PACKAGES of the top-level CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# quorvane_tests(<package> [NAME <exe>] SOURCES ... DEPS ... [LABELS unit|peer|e2e|large] [TIMEOUT s]
#                [RESOURCE_LOCK name])
# One GoogleTest executable; its tests are named "<package>/<Suite>.<Test>" so that
# `ctest -R '^<package>/'` selects a package. Tests that share a RESOURCE_LOCK
# never run at the same time (ctest -j runs every other test in parallel).
function(quorvane_tests package)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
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
  # A package's tests see its headers, also those only the tests use, even
  # where they drive the programs and link no package code.
  if(TARGET ${package})
    target_include_directories(${A_NAME} PRIVATE $<TARGET_PROPERTY:${package},INTERFACE_INCLUDE_DIRECTORIES>)
  endif()
  # Every test sees the shared test helpers (tests/support).
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} testsupport GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE
    QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(_lock "")
  if(A_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${A_NAME}
    TEST_PREFIX "${package}/"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "QUORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}" ${_lock})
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

# quorvane_check_layers(<packages>)
# The package list is the order of the layers: a library may link only
# libraries of its own package or of packages listed before it. Stops the
# configure at the first arrow that runs upwards (and so at every cycle).
function(quorvane_check_layers packages)
  set(_index 0)
  foreach(_pkg IN LISTS packages)
    get_property(_targets DIRECTORY ${PROJECT_SOURCE_DIR}/${_pkg} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      set_property(GLOBAL PROPERTY _quorvane_layer_${_t} ${_index})
      set_property(GLOBAL PROPERTY _quorvane_package_${_t} ${_pkg})
    endforeach()
    math(EXPR _index "${_index} + 1")
  endforeach()
  foreach(_pkg IN LISTS packages)
    get_property(_targets DIRECTORY ${PROJECT_SOURCE_DIR}/${_pkg} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(NOT _type MATCHES "_LIBRARY$" OR _type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_property(_mine GLOBAL PROPERTY _quorvane_layer_${_t})
      get_target_property(_links ${_t} LINK_LIBRARIES)
      if(NOT _links)
        continue()
      endif()
      foreach(_dep IN LISTS _links)
        if(NOT TARGET ${_dep})
          continue()
        endif()
        get_property(_theirs GLOBAL PROPERTY _quorvane_layer_${_dep})
        if(_theirs STREQUAL "")
          continue()
        endif()
        if(_theirs GREATER _mine)
          get_property(_where GLOBAL PROPERTY _quorvane_package_${_dep})
          message(FATAL_ERROR "library ${_t} (${_pkg}) links ${_dep} of ${_where}, a layer above it: "
                              "move the shared code down or reorder QUORVANE_PACKAGES")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
