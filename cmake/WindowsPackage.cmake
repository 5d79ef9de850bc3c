# The program's folder on Windows, as the zip and the installer ship it
# (scripts/package-windows.sh):
#   cmake --install build-mingw --prefix DIR
# avr-tolvenar.exe, the command-line tolvenar.exe (installed by src/cli), Qt's
# Windows platform plugin and style in the folders where Qt looks for them
# beside the program, and every DLL that these load from Qt or from the
# compiler's runtime, found by reading their imports (WindowsDlls.cmake).
include_guard(GLOBAL)

install(TARGETS avr-tolvenar RUNTIME DESTINATION .)
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)

# The compiler's runtime DLLs, where the compiler keeps them apart from its
# programs (Debian's mingw-w64; MSYS2 has them beside Qt's).
set(runtime_dirs)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${found}")
    get_filename_component(found_dir "${found}" DIRECTORY)
    string(APPEND runtime_dirs " [[${found_dir}]]")
  endif()
endforeach()

install(CODE "
  set(OBJDUMP [[${CMAKE_OBJDUMP}]])
  set(FILES [[$<TARGET_FILE:avr-tolvenar>]] [[$<TARGET_FILE:tolvenar>]]
            [[$<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>]]
            [[$<TARGET_FILE:Qt6::QWindowsVistaStylePlugin>]])
  set(DIRECTORIES [[$<TARGET_FILE_DIR:Qt6::Core>]] ${runtime_dirs})
  set(DESTINATION \"\${CMAKE_INSTALL_PREFIX}\")
  include([[${CMAKE_CURRENT_LIST_DIR}/WindowsDlls.cmake]])
")
