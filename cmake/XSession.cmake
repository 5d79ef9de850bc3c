# A private X server and the programs on it, as the real-display tests and the
# start-up benchmark use them (tests/display/x_session.h).
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest)
find_program(TOLVENAR_XVFB Xvfb REQUIRED)

add_library(tolvenar_xsession STATIC ${PROJECT_SOURCE_DIR}/tests/display/x_session.cpp)
target_include_directories(tolvenar_xsession PUBLIC ${PROJECT_SOURCE_DIR}/tests/display)
target_link_libraries(tolvenar_xsession PUBLIC PkgConfig::XCB)
target_compile_definitions(tolvenar_xsession PUBLIC TOLVENAR_XVFB="${TOLVENAR_XVFB}")
