# Dear ImGui as the target kemvo::imgui, when it can be had:
#   native   Debian's libimgui-dev (1.86; its pkg-config file needs libstb-dev)
#   Windows  built from the library's sources in KEMVO_IMGUI_SOURCE_DIR (Debian's
#            imgui source package, fetched by scripts/fetch-imgui), when that
#            folder holds them
# KEMVO_HAVE_IMGUI tells whether the target exists.
# kemvo::imgui_window adds the backends of the configuration window: GLFW and
# OpenGL 3 natively, Win32 and Direct3D 11 on Windows.
# kemvo::stb gives the stb headers (image decoding) to both builds.
set(KEMVO_IMGUI_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/imgui-source/imgui" CACHE PATH
  "Dear ImGui sources for the Windows build")
set(KEMVO_HAVE_IMGUI OFF)

if(NOT TARGET kemvo_stb)
  add_library(kemvo_stb INTERFACE)
  add_library(kemvo::stb ALIAS kemvo_stb)
  if(KEMVO_WINDOWS)
    # Only the stb headers, never all of /usr/include.
    set(KEMVO_STB_INCLUDE ${CMAKE_BINARY_DIR}/stb-include)
    file(MAKE_DIRECTORY ${KEMVO_STB_INCLUDE})
    if(NOT EXISTS ${KEMVO_STB_INCLUDE}/stb)
      file(CREATE_LINK /usr/include/stb ${KEMVO_STB_INCLUDE}/stb SYMBOLIC)
    endif()
    target_include_directories(kemvo_stb SYSTEM INTERFACE ${KEMVO_STB_INCLUDE})
  endif()
endif()

if(TARGET kemvo_imgui)
  set(KEMVO_HAVE_IMGUI ON)
elseif(KEMVO_WINDOWS)
  if(KEMVO_IMGUI_SOURCE_DIR AND EXISTS ${KEMVO_IMGUI_SOURCE_DIR}/imgui.cpp)
    set(src ${KEMVO_IMGUI_SOURCE_DIR})
    add_library(kemvo_imgui STATIC
      ${src}/imgui.cpp ${src}/imgui_draw.cpp ${src}/imgui_tables.cpp ${src}/imgui_widgets.cpp)
    target_include_directories(kemvo_imgui SYSTEM PUBLIC ${src})
    target_compile_options(kemvo_imgui PRIVATE -w)
    target_link_libraries(kemvo_imgui PUBLIC imm32)

    add_library(kemvo_imgui_window STATIC
      ${src}/backends/imgui_impl_win32.cpp ${src}/backends/imgui_impl_dx11.cpp)
    target_compile_options(kemvo_imgui_window PRIVATE -w)
    target_link_libraries(kemvo_imgui_window PUBLIC kemvo_imgui d3d11 dxgi d3dcompiler dwmapi gdi32)
    set(KEMVO_HAVE_IMGUI ON)
  else()
    message(STATUS "Dear ImGui sources not found (KEMVO_IMGUI_SOURCE_DIR): the Windows build has no configuration window")
  endif()
else()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(IMGUI QUIET IMPORTED_TARGET imgui)
  endif()
  find_package(glfw3 QUIET)
  find_package(OpenGL QUIET)
  if(IMGUI_FOUND)
    add_library(kemvo_imgui INTERFACE)
    target_link_libraries(kemvo_imgui INTERFACE PkgConfig::IMGUI)
    set(KEMVO_HAVE_IMGUI ON)
    # Debian's library holds the GLFW and OpenGL 3 backends.
    if(glfw3_FOUND AND OpenGL_FOUND)
      add_library(kemvo_imgui_window INTERFACE)
      target_link_libraries(kemvo_imgui_window INTERFACE kemvo_imgui glfw OpenGL::GL ${CMAKE_DL_LIBS})
    endif()
  else()
    message(STATUS "Dear ImGui (libimgui-dev) not found: the agent is built without its theme")
  endif()
endif()

if(KEMVO_HAVE_IMGUI AND NOT TARGET kemvo::imgui)
  add_library(kemvo::imgui ALIAS kemvo_imgui)
endif()
if(TARGET kemvo_imgui_window AND NOT TARGET kemvo::imgui_window)
  add_library(kemvo::imgui_window ALIAS kemvo_imgui_window)
endif()
