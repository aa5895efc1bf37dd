# Helpers shared by every folder of the tree.
#
# orv_library(NAME [DEPS ...]): a static library from every *.cpp of the current
# folder except tests (*_test.cpp), program entry points (*_main.cpp), benchmarks
# (*_bench.cpp) and fuzz targets (*_fuzz.cpp).
#
# orv_tests(DEPS ...): one GoogleTest program per *_test.cpp of the current folder,
# named <folder>_<stem>, registered with ctest. Tests find the programs of the build
# through ORV_BUILD_DIR (the build folder, laid out as an install folder) and their own
# path through ORV_TEST_BINARY. Test suites named *Helper (a test program that starts
# itself as a helper process, e.g. OldServerHelper.Serve) are not registered with
# ctest: they only run when a test starts them.

function(orv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|main|bench|fuzz)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(orv_tests)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    set(target ${folder}_${stem})
    add_executable(${target} ${test})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE ORV_BUILD_DIR="${CMAKE_BINARY_DIR}"
                               ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                               ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Helper.*"
                         PROPERTIES TIMEOUT 300 LABELS ${folder})
  endforeach()
endfunction()
