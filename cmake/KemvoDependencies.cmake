# Third-party code comes from Debian's packages only.
#   kemvo::gtest       GoogleTest + GoogleMock with main()
#   kemvo::headers     Boost and nlohmann-json headers
#   kemvo::benchmark   Google Benchmark (native only)
find_package(Threads REQUIRED)

add_library(kemvo_thirdparty_headers INTERFACE)
add_library(kemvo::headers ALIAS kemvo_thirdparty_headers)

if(KEMVO_WINDOWS)
  # GoogleTest built from Debian's sources with the cross compiler.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(kemvo_gtest INTERFACE)
  target_link_libraries(kemvo_gtest INTERFACE gtest_main gmock)

  # A folder that holds only the header-only libraries we use, never all of /usr/include.
  set(KEMVO_THIRDPARTY_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty-include)
  file(MAKE_DIRECTORY ${KEMVO_THIRDPARTY_INCLUDE})
  foreach(dir boost nlohmann)
    if(NOT EXISTS ${KEMVO_THIRDPARTY_INCLUDE}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${KEMVO_THIRDPARTY_INCLUDE}/${dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(kemvo_thirdparty_headers SYSTEM INTERFACE ${KEMVO_THIRDPARTY_INCLUDE})
  target_link_libraries(kemvo_thirdparty_headers INTERFACE ws2_32 mswsock)
else()
  find_package(GTest REQUIRED)
  add_library(kemvo_gtest INTERFACE)
  target_link_libraries(kemvo_gtest INTERFACE GTest::gtest_main GTest::gmock Threads::Threads)
  find_package(benchmark QUIET)
  find_package(nlohmann_json 3.11 QUIET)
  if(nlohmann_json_FOUND)
    target_link_libraries(kemvo_thirdparty_headers INTERFACE nlohmann_json::nlohmann_json)
  endif()
endif()
add_library(kemvo::gtest ALIAS kemvo_gtest)
