# The build follows the layering python -> engine/transfer -> engine/source/<kind>, engine/sink/<kind>
# -> engine/core -> platform: one static library per folder, each naming what it links. After every
# folder is declared, bp_check_layers() refuses a link against the layering at configure time and
# adds a build step that refuses an include of a header whose library is not linked.

# Every file matching `pattern` under `dir`, except under subfolders that declare a library or test
# binary of their own (their source folder has a CMakeLists.txt).
function(bp_folder_files out dir source_dir pattern)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/${pattern})
  file(GLOB_RECURSE owners CONFIGURE_DEPENDS ${source_dir}/*/CMakeLists.txt)
  foreach(owner ${owners})
    get_filename_component(sub ${owner} DIRECTORY)
    file(RELATIVE_PATH rel ${source_dir} ${sub})
    list(FILTER files EXCLUDE REGEX "^${dir}/${rel}/")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The layer of a library folder, and the layers each may link.
function(bp_layer_of out folder)
  if(folder MATCHES "^platform/")
    set(layer platform)
  elseif(folder STREQUAL "engine/core")
    set(layer core)
  elseif(folder STREQUAL "engine/bigquery")
    set(layer dialect)
  elseif(folder STREQUAL "engine/source")
    set(layer source_common)
  elseif(folder MATCHES "^engine/source/")
    set(layer source)
  elseif(folder STREQUAL "engine/sink")
    set(layer sink_factory)
  elseif(folder MATCHES "^engine/sink/")
    set(layer sink)
  elseif(folder STREQUAL "engine/transfer")
    set(layer transfer)
  elseif(folder MATCHES "^python/")
    set(layer python)
  else()
    message(FATAL_ERROR "${folder}: no layer; add it to bp_layer_of in cmake/layers.cmake")
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()
set(bp_links_platform platform)
set(bp_links_core platform)
set(bp_links_dialect core platform)
set(bp_links_source_common core platform)
set(bp_links_source source_common dialect core platform)
set(bp_links_sink dialect core platform)
set(bp_links_sink_factory sink dialect core platform)
set(bp_links_transfer source source_common sink_factory sink dialect core platform)
set(bp_links_python transfer source source_common sink_factory sink dialect core platform)

# Records that `target` is built from the files of `folder` (for the checks).
function(bp_owns target folder)
  set_property(TARGET ${target} PROPERTY BP_FOLDER ${folder})
  set_property(GLOBAL APPEND PROPERTY BP_LIBRARIES ${target})
endfunction()

# bp_library(<name> <folder> DEPS <libraries>...): bp_<name> from every .cpp of the folder (see
# bp_folder_files), linking exactly DEPS.
function(bp_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  bp_folder_files(srcs ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir} "*.cpp")
  if(srcs)
    add_library(bp_${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(bp_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(bp_${name} ${scope} ${CMAKE_SOURCE_DIR})
  target_link_libraries(bp_${name} ${scope} ${ARG_DEPS})
  bp_owns(bp_${name} ${dir})
endfunction()

# A link that goes against the layering, made visible: `target` links `deps` and the checks let
# only this library (not those that link it) include their headers. Each use says why.
function(bp_layering_exception target)
  target_link_libraries(${target} PUBLIC ${ARGN})
  set_property(TARGET ${target} APPEND PROPERTY BP_EXCEPTIONS ${ARGN})
endfunction()

# bp_tests(DEPS <libraries>... [BQ_STANDIN]): one GoogleTest binary for the folder that calls it,
# built from every .cpp of the mirror folder under tests/cpp (see bp_folder_files), named after the
# folder (engine/sink/clickhouse -> sink_clickhouse_tests). BQ_STANDIN: the tests share the
# BigQuery stand-in fixture of platform/google.
function(bp_tests)
  cmake_parse_arguments(ARG "BQ_STANDIN" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  bp_folder_files(srcs ${CMAKE_SOURCE_DIR}/tests/cpp/${folder} ${CMAKE_CURRENT_SOURCE_DIR} "*.cpp")
  if(NOT srcs)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY BP_TEST_SOURCES ${srcs})
  string(REGEX MATCH "^[^/]+/(.+)$" name ${folder})
  string(REPLACE "/" "_" name ${CMAKE_MATCH_1})
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    BP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BP_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_BQ_STANDIN)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "BP_BQ_STANDIN_DIR=${BP_BQ_STANDIN_DIR}" FIXTURES_REQUIRED bq_standin
                 TIMEOUT 120)
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "BP_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

# The bp_ libraries `target` links directly (its own exceptions included).
function(bp_direct_deps out target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(links ${target} LINK_LIBRARIES)
  endif()
  set(deps)
  foreach(link ${links})
    if(TARGET ${link})
      get_target_property(folder ${link} BP_FOLDER)
      if(folder)
        list(APPEND deps ${link})
      endif()
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

function(bp_check_layers)
  get_property(libs GLOBAL PROPERTY BP_LIBRARIES)
  set(rules)
  foreach(lib ${libs})
    get_target_property(folder ${lib} BP_FOLDER)
    bp_layer_of(layer ${folder})
    get_target_property(exceptions ${lib} BP_EXCEPTIONS)
    # Links: each direct dependency sits in a layer this one may link.
    bp_direct_deps(deps ${lib})
    foreach(dep ${deps})
      get_target_property(dep_folder ${dep} BP_FOLDER)
      bp_layer_of(dep_layer ${dep_folder})
      if(NOT dep_layer IN_LIST bp_links_${layer} AND NOT dep IN_LIST exceptions
         AND NOT dep_folder STREQUAL folder)
        list(JOIN bp_links_${layer} ", " may)
        message(FATAL_ERROR "${lib} (${folder}) links ${dep} (${dep_folder}): a ${layer} library "
                            "links only ${may} libraries")
      endif()
    endforeach()
    # Includes: the folders of every library reached through links, others' exceptions not
    # followed.
    set(reach ${deps})
    set(seen ${lib})
    while(reach)
      list(POP_FRONT reach dep)
      if(dep IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${dep})
      bp_direct_deps(more ${dep})
      get_target_property(dep_exceptions ${dep} BP_EXCEPTIONS)
      if(dep_exceptions)
        list(REMOVE_ITEM more ${dep_exceptions})
      endif()
      list(APPEND reach ${more})
    endwhile()
    set(allowed)
    foreach(dep ${seen})
      get_target_property(dep_folder ${dep} BP_FOLDER)
      list(APPEND allowed ${dep_folder})
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    string(REPLACE ";" "," allowed "${allowed}")
    list(APPEND rules "${folder}=${allowed}")
  endforeach()

  # Every test source is in a test binary: a file left in a folder nobody declares would never run.
  file(GLOB_RECURSE all_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpp/*.cpp)
  get_property(declared GLOBAL PROPERTY BP_TEST_SOURCES)
  if(declared)
    list(REMOVE_ITEM all_tests ${declared})
  endif()
  if(NOT BP_PYTHON)
    list(FILTER all_tests EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/tests/cpp/python/")
  endif()
  if(all_tests)
    string(REPLACE ";" "\n  " all_tests "${all_tests}")
    message(FATAL_ERROR "test sources in no test binary (move them beside the folder they "
                        "test):\n  ${all_tests}")
  endif()

  set(rules_file ${CMAKE_BINARY_DIR}/layers/rules.txt)
  string(REPLACE ";" "\n" rules_text "${rules}")
  file(CONFIGURE OUTPUT ${rules_file} CONTENT "${rules_text}\n")
  set(checked)
  foreach(root engine platform python/module)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*.cpp
         ${CMAKE_SOURCE_DIR}/${root}/*.hpp)
    list(APPEND checked ${files})
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/layers/checked
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DRULES=${rules_file}
            -DSTAMP=${CMAKE_BINARY_DIR}/layers/checked -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${checked} ${rules_file} ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking includes against the library links"
    VERBATIM)
  add_custom_target(bp_layers ALL DEPENDS ${CMAKE_BINARY_DIR}/layers/checked)
endfunction()
