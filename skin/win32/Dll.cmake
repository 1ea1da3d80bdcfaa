# zelvoSkin.dll for one installer target; run with a mingw-w64 toolchain file.
# SKIN_FONT_REGULAR and SKIN_FONT_BOLD name the two font files to embed.
set(skin_root ${CMAKE_CURRENT_LIST_DIR}/..)
file(GLOB skin_portable ${skin_root}/*.cpp)
list(FILTER skin_portable EXCLUDE REGEX "_test\\.cpp$")
file(GLOB skin_win32 ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Resources.rc.in ${CMAKE_CURRENT_BINARY_DIR}/Resources.rc @ONLY)

add_library(zelvoSkin SHARED ${skin_portable} ${skin_win32} ${CMAKE_CURRENT_BINARY_DIR}/Resources.rc)
set_target_properties(zelvoSkin PROPERTIES PREFIX "" OUTPUT_NAME zelvoSkin
  CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
target_include_directories(zelvoSkin PRIVATE ${skin_root}/.. ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(zelvoSkin PRIVATE UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0601)
target_compile_options(zelvoSkin PRIVATE -O2 -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Werror
  -Wno-unused-parameter -Wno-cast-function-type)
# Static runtime: the DLL imports system libraries only. Undecorated export names.
target_link_options(zelvoSkin PRIVATE -static -s -Wl,--kill-at)
target_link_libraries(zelvoSkin PRIVATE gdiplus msimg32 comctl32 shlwapi shell32 gdi32 user32 ws2_32 bcrypt)
