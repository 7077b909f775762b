# Project-wide compile flags and helpers for libraries and tests.

set(TARVELO_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

add_library(tarvelo_flags INTERFACE)
target_compile_options(tarvelo_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${TARVELO_WARNINGS}>)

# Position-independent code and the threads flag for every object, executables included: the
# objects of one tree then share one precompiled header (see tarvelo_share_asio_pch), which the
# compiler accepts only when these match.
add_compile_options(-fPIC -pthread)
target_compile_definitions(tarvelo_flags INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_DATE_TIME)

# clang before 19 implements what libstdc++'s <expected> needs but still announces an older
# concepts level, which hides std::expected; announce the level it supports.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()

# mold links the many test programs several times faster than the default linker; any other linker
# still works where it is missing.
find_program(TARVELO_MOLD mold)
if(TARVELO_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold TARVELO_LINKS_WITH_MOLD)
  if(TARVELO_LINKS_WITH_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# In the fuzzing build every library carries libFuzzer's coverage instrumentation, so the fuzzers
# are guided by the code they exercise and not only by their own small entry files.
if(TARVELO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(TARVELO_SANITIZE)
  set(_san -fsanitize=${TARVELO_SANITIZE} -fno-omit-frame-pointer)
  if(TARVELO_SANITIZE MATCHES "undefined")
    list(APPEND _san -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san})
  add_link_options(${_san})
  # For code that must know (gcc and clang do not agree on a predefined macro): tests that scale
  # their volumes down under the sanitizers' slower runtime.
  if(TARVELO_SANITIZE MATCHES "address")
    add_compile_definitions(TARVELO_SANITIZE_ADDRESS=1)
  endif()
  if(TARVELO_SANITIZE MATCHES "thread")
    add_compile_definitions(TARVELO_SANITIZE_THREAD=1)
  endif()
  if(TARVELO_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>)
  endif()
endif()

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(tarvelo_add_subdirectories dir)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
       "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${_child}/CMakeLists.txt")
      add_subdirectory("${dir}/${_child}")
    endif()
  endforeach()
endfunction()

# tarvelo_library(NAME <name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library tarvelo_<name> whose headers are included as "<folder>/<header>".
function(tarvelo_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tarvelo_${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(tarvelo_${L_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tarvelo_${L_NAME} PUBLIC tarvelo_flags ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

include(GoogleTest)

# tarvelo_test(NAME <name> LABEL unit|component|system SOURCES ... [DEPS ...] [TIMEOUT s] [SERIAL]
#              [ONE_PROCESS [ARGS ...]])
# One GoogleTest executable; each test case becomes a CTest test carrying LABEL. With ONE_PROCESS
# the whole executable is one CTest test instead, so that its cases share what a suite builds once
# (a world of network namespaces with its peers); ARGS go to it (a --gtest_filter, say).
function(tarvelo_test)
  cmake_parse_arguments(T "SERIAL;ONE_PROCESS" "NAME;LABEL;TIMEOUT" "SOURCES;DEPS;ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE tarvelo_flags ${T_DEPS} GTest::gmock GTest::gtest_main)
  # Unit and component tests may be compiled with flags of their own (TARVELO_TEST_OPTIMIZE): the
  # code they exercise is compiled as the build type says, in its libraries.
  if(TARVELO_TEST_OPTIMIZE AND T_LABEL MATCHES "^(unit|component)$")
    target_compile_options(${T_NAME} PRIVATE ${TARVELO_TEST_OPTIMIZE})
    set_property(TARGET ${T_NAME} PROPERTY TARVELO_ASIO_PCH tarvelo_asio_test_pch)
  endif()
  set(_props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  # Under ThreadSanitizer the project's suppressions are in force wherever CTest runs the test;
  # a suppressions= of the caller's own TSAN_OPTIONS comes later and wins.
  if(TARVELO_SANITIZE MATCHES "thread")
    list(APPEND _props ENVIRONMENT_MODIFICATION
         "TSAN_OPTIONS=string_prepend:suppressions='${PROJECT_SOURCE_DIR}/tests/tsan.supp' ")
  endif()
  if(T_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  if(T_ONE_PROCESS)
    add_test(NAME "${T_LABEL}.${T_NAME}" COMMAND ${T_NAME} ${T_ARGS})
    set_tests_properties("${T_LABEL}.${T_NAME}" PROPERTIES ${_props})
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_LABEL}."
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${_props})
endfunction()

# tarvelo_fuzzer(NAME <name> SOURCES ... DEPS ... CORPUS <folder>)
# A libFuzzer target (only with TARVELO_FUZZ, under clang). scripts/fuzz.sh runs every one of them
# for a short time over its committed corpus.
if(TARVELO_FUZZ AND NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
  set_property(GLOBAL PROPERTY TARVELO_FUZZERS "")
endif()
function(tarvelo_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  # Compiled like every other object of the tree (fuzzer-no-link), so it shares the tree's
  # precompiled header; linked with libFuzzer's driver.
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE tarvelo_flags ${F_DEPS})
  add_dependencies(fuzz_targets ${F_NAME})
  set_property(GLOBAL APPEND PROPERTY TARVELO_FUZZERS "${F_NAME}=${F_CORPUS}")
  # The list of fuzzers and their corpora, for scripts/fuzz.sh.
  get_property(_all GLOBAL PROPERTY TARVELO_FUZZERS)
  list(JOIN _all "\n" _text)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/fuzzers.txt" CONTENT "${_text}\n")
endfunction()

# One precompiled header of the Asio headers per build tree: tarvelo_asio builds it, and every
# target that links tarvelo_asio (directly or through other libraries) reuses it instead of
# building a copy of its own (each copy takes seconds and some 150 MB). Call once, after every
# target exists.
function(_tarvelo_links_asio target result)
  get_property(_memo GLOBAL PROPERTY _TARVELO_ASIO_LINK_${target})
  if(DEFINED _memo AND NOT _memo STREQUAL "")
    set(${result} ${_memo} PARENT_SCOPE)
    return()
  endif()
  set(_found OFF)
  get_target_property(_type ${target} TYPE)
  set(_libs "")
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_direct ${target} LINK_LIBRARIES)
    if(_direct)
      list(APPEND _libs ${_direct})
    endif()
  endif()
  get_target_property(_iface ${target} INTERFACE_LINK_LIBRARIES)
  if(_iface)
    list(APPEND _libs ${_iface})
  endif()
  foreach(_lib IN LISTS _libs)
    if(_lib STREQUAL "tarvelo_asio")
      set(_found ON)
      break()
    endif()
    if(TARGET ${_lib} AND _lib MATCHES "^tarvelo_")
      _tarvelo_links_asio(${_lib} _sub)
      if(_sub)
        set(_found ON)
        break()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _TARVELO_ASIO_LINK_${target} ${_found})
  set(${result} ${_found} PARENT_SCOPE)
endfunction()

function(_tarvelo_collect_targets dir out)
  get_property(_here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _tarvelo_collect_targets(${_sub} _more)
    list(APPEND _here ${_more})
  endforeach()
  set(${out} ${_here} PARENT_SCOPE)
endfunction()

function(tarvelo_share_asio_pch)
  _tarvelo_collect_targets(${CMAKE_SOURCE_DIR} _all)
  foreach(_t IN LISTS _all)
    if(_t MATCHES "^tarvelo_asio(_test_pch)?$")
      continue()
    endif()
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    _tarvelo_links_asio(${_t} _uses)
    if(_uses)
      get_target_property(_pch ${_t} TARVELO_ASIO_PCH)
      if(NOT _pch)
        set(_pch tarvelo_asio)
      endif()
      target_precompile_headers(${_t} REUSE_FROM ${_pch})
    endif()
  endforeach()
endfunction()
