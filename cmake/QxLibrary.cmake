# qx_library(name DIRS dir... [DEPS lib...])
# One static library per subsystem, its sources collected from the listed
# directories under src/ (recursively), so new files need no list edits.
function(qx_library name)
  cmake_parse_arguments(QL "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
  set(srcs)
  foreach(d IN LISTS QL_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/src/${d}/*.cpp ${PROJECT_SOURCE_DIR}/src/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  foreach(x IN LISTS QL_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${x}/")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${QL_DEPS})
endfunction()

# qx_test_dir(dir LIBS lib... [EXCLUDE subdir...]): every .cpp under
# tests/<dir> becomes one GoogleTest program "<dir>_tests" (slashes turned
# into underscores); files under the EXCLUDE subdirectories (those with a
# program of their own) are left out.
function(qx_test_dir dir)
  cmake_parse_arguments(QT "" "" "LIBS;EXCLUDE" ${ARGN})
  string(REPLACE "/" "_" exe "${dir}_tests")
  file(GLOB_RECURSE s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
  foreach(x IN LISTS QT_EXCLUDE)
    list(FILTER s EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/${dir}/${x}/")
  endforeach()
  if(NOT s)
    return()
  endif()
  add_executable(${exe} ${s})
  target_link_libraries(${exe} PRIVATE ${QT_LIBS} qxtestsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # The environment of every discovered test. Set from an include file run
  # after discovery, as the discovery script cannot pass a list through.
  # Cross builds: QX_EMULATED=1 and QX_EMULATOR, the command line prefix that
  # runs the device program built here (tests/support/DeviceCommand.h).
  # A test that forgets its own temporary root still lands in the build tree,
  # never on the host's "/".
  set(env "QX_BUILD_DIR=${CMAKE_BINARY_DIR}" "QX_ROOT=${CMAKE_BINARY_DIR}/test-root-fallback")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emu)
    list(APPEND env "QX_EMULATED=1" "QX_EMULATOR=${emu}")
  endif()
  set(f ${CMAKE_CURRENT_BINARY_DIR}/${exe}_env.cmake)
  file(WRITE ${f} "if(${exe}_TESTS)\n"
    "  set_tests_properties(\${${exe}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${f})
endfunction()
