# Helpers shared by every folder's CMakeLists.txt.

# Warnings are errors in project code.
function(lm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports false overlaps in std::string copies at -O3 (GCC bug 105651).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# lm_headers(<target> <folder>)
# Makes the folder's headers reachable as "<folder>/<name>.h" for the target and for every
# target that links it, and for nobody else. Each folder gets an include folder of its own under
# the build tree, holding only a link to the source folder, so a target sees exactly the folders
# of the libraries it links (directly or through their public links): an include of a layer it
# may not use fails with "No such file or directory".
function(lm_headers target folder)
  set(dir ${CMAKE_BINARY_DIR}/include/${folder})
  if(NOT EXISTS ${dir}/${folder})
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${dir}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${dir})
endfunction()

# lm_library(NAME <name> [DEPS <libraries it may use...>] [PRIVATE_DEPS <targets...>])
# One static library per folder (named like the folder), built from every .cpp directly inside
# the folder. DEPS are the project libraries (and outside libraries) whose headers this
# library's headers and sources may include; PRIVATE_DEPS are linked but not exposed.
function(lm_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${ARG_NAME} STATIC ${sources})
  lm_headers(${ARG_NAME} ${ARG_NAME})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  lm_warnings(${ARG_NAME})
endfunction()

# lm_test_suite(NAME <name> DIR <folder under tests/> DEPS <targets...> [LABELS <labels...>])
# One GoogleTest executable per folder of tests/; each test case becomes a ctest test.
function(lm_test_suite)
  cmake_parse_arguments(ARG "" "NAME;DIR" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${ARG_NAME} ${sources})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  lm_warnings(${ARG_NAME})
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
