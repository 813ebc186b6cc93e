# qx_library(name DIRS dir... [DEPS lib...])
# One static library per subsystem, its sources collected from the listed
# directories under src/ (recursively), so new files need no list edits.
function(qx_library name)
  cmake_parse_arguments(QL "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS QL_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/src/${d}/*.cpp ${PROJECT_SOURCE_DIR}/src/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${QL_DEPS})
endfunction()

# qx_test_dir(dir LIBS lib...): every .cpp under tests/<dir> becomes one
# GoogleTest program "<dir>_tests" (slashes turned into underscores).
function(qx_test_dir dir)
  cmake_parse_arguments(QT "" "" "LIBS" ${ARGN})
  string(REPLACE "/" "_" exe "${dir}_tests")
  file(GLOB_RECURSE s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT s)
    return()
  endif()
  add_executable(${exe} ${s})
  target_link_libraries(${exe} PRIVATE ${QT_LIBS} qxtestsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
