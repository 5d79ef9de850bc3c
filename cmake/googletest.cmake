# GoogleTest built from source, for a cross build that finds no GoogleTest of
# its own: Debian's googletest package has the sources in /usr/src/googletest.
set(TOLVENAR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${TOLVENAR_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR
    "No GoogleTest sources in ${TOLVENAR_GTEST_SOURCE} (Debian: apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)

# Our warning flags are for our sources, not for GoogleTest's.
get_directory_property(tolvenar_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${TOLVENAR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${tolvenar_options}")
# It names its libraries GTest::gtest, GTest::gmock, GTest::gtest_main and so on.
