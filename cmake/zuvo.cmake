# zuvo_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds src/<name> as the static library zuvo_<name> from every .cc in the folder except the
# *_test.cc files, and (with ZUVO_TESTS) those tests as zuvo_<name>_test, each test case
# registered with CTest.
function(zuvo_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  add_library(zuvo_${name} STATIC ${srcs})
  target_include_directories(zuvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zuvo_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZUVO_LIBS zuvo_${name})
  if(tests AND ZUVO_TESTS)
    add_executable(zuvo_${name}_test ${tests})
    target_link_libraries(zuvo_${name}_test PRIVATE zuvo_${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(zuvo_${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "ZUVO_TEST_SRCDIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
