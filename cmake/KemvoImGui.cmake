# Dear ImGui as the target kemvo::imgui, when it can be had:
#   native   Debian's libimgui-dev (1.86; its pkg-config file needs libstb-dev)
#   Windows  built from the library's sources in KEMVO_IMGUI_SOURCE_DIR (Debian's
#            imgui source package), when that folder holds them
# KEMVO_HAVE_IMGUI tells whether the target exists.
set(KEMVO_IMGUI_SOURCE_DIR "" CACHE PATH "Dear ImGui sources for the Windows build")
set(KEMVO_HAVE_IMGUI OFF)

if(TARGET kemvo_imgui)
  set(KEMVO_HAVE_IMGUI ON)
elseif(KEMVO_WINDOWS)
  if(KEMVO_IMGUI_SOURCE_DIR AND EXISTS ${KEMVO_IMGUI_SOURCE_DIR}/imgui.cpp)
    add_library(kemvo_imgui STATIC
      ${KEMVO_IMGUI_SOURCE_DIR}/imgui.cpp
      ${KEMVO_IMGUI_SOURCE_DIR}/imgui_draw.cpp
      ${KEMVO_IMGUI_SOURCE_DIR}/imgui_tables.cpp
      ${KEMVO_IMGUI_SOURCE_DIR}/imgui_widgets.cpp)
    target_include_directories(kemvo_imgui SYSTEM PUBLIC ${KEMVO_IMGUI_SOURCE_DIR})
    set(KEMVO_HAVE_IMGUI ON)
  else()
    message(STATUS "Dear ImGui sources not found (KEMVO_IMGUI_SOURCE_DIR): the Windows build has no theme")
  endif()
else()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(IMGUI QUIET IMPORTED_TARGET imgui)
  endif()
  if(IMGUI_FOUND)
    add_library(kemvo_imgui INTERFACE)
    target_link_libraries(kemvo_imgui INTERFACE PkgConfig::IMGUI)
    set(KEMVO_HAVE_IMGUI ON)
  else()
    message(STATUS "Dear ImGui (libimgui-dev) not found: the agent is built without its theme")
  endif()
endif()

if(KEMVO_HAVE_IMGUI AND NOT TARGET kemvo::imgui)
  add_library(kemvo::imgui ALIAS kemvo_imgui)
endif()
