# The Windows build: Debian has mingw builds of zlib only. fmt, nlohmann-json and rapidjson are used
# header-only from the host's headers (they include nothing but the standard library), and
# GoogleTest is built from Debian's sources with the cross toolchain. Everything else is a
# Windows service, linked where the wrapper that uses it lives.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# Only these folders of /usr/include are exposed: the rest of it is the host's C library.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir fmt nlohmann rapidjson)
  if(NOT EXISTS ${host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${host_headers})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})
add_library(kestrova_rapidjson INTERFACE IMPORTED)
target_include_directories(kestrova_rapidjson SYSTEM INTERFACE ${host_headers})
kestrova_rapidjson_options(kestrova_rapidjson)

if(KESTROVA_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own CMake files name the targets GTest::gtest and GTest::gmock.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# The WebView2 SDK: Microsoft's NuGet package, restored by the .NET SDK's client into the build
# folder at configure time from a restore-only project file, pinned to one version and checked
# against the package's recorded SHA-512 before use. Its headers are compiled against; its loader
# DLL is loaded at run time from the program's folder (never linked), so it is copied there.
set(KESTROVA_WEBVIEW2_VERSION 1.0.3719.77)
# NuGet records the hash in base64 (the .nupkg.sha512 file beside the package); CMake computes
# it in hex. The same SHA-512 in both spellings.
set(KESTROVA_WEBVIEW2_SHA512_BASE64 "Cpq7EGgijiCN0lg1RlTZuZcRkzyo/USU9cEJMSPh6FG4PLjmTEpJ5NKuJqQ06ONnVVARCcTLf31IjjhFJUrApw==")
set(KESTROVA_WEBVIEW2_SHA512 "0a9abb1068228e208dd258354654d9b99711933ca8fd4494f5c1093123e1e851b83cb8e64c4a49e4d2ae26a434e8e36755501109c4cb7f7d488e3845254ac0a7")
set(webview2_packages ${CMAKE_BINARY_DIR}/nuget)
set(webview2_root ${webview2_packages}/microsoft.web.webview2/${KESTROVA_WEBVIEW2_VERSION})
set(webview2_nupkg ${webview2_root}/microsoft.web.webview2.${KESTROVA_WEBVIEW2_VERSION}.nupkg)
if(NOT EXISTS ${webview2_nupkg})
  find_program(KESTROVA_DOTNET dotnet)
  if(NOT KESTROVA_DOTNET)
    message(FATAL_ERROR "The Windows build needs the .NET SDK (the `dotnet` command) to restore the WebView2 SDK "
                        "(NuGet package Microsoft.Web.WebView2 ${KESTROVA_WEBVIEW2_VERSION}); install the .NET SDK "
                        "from https://dotnet.microsoft.com/download and configure again.")
  endif()
  # The project file is restored from a copy in the build folder, so its obj/ stays there.
  set(restore_dir ${CMAKE_BINARY_DIR}/webview2-restore)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/webview2-sdk.csproj ${restore_dir}/webview2-sdk.csproj COPYONLY)
  message(STATUS "Restoring the WebView2 SDK ${KESTROVA_WEBVIEW2_VERSION} from NuGet")
  execute_process(
    COMMAND ${KESTROVA_DOTNET} restore ${restore_dir}/webview2-sdk.csproj --packages ${webview2_packages} --nologo
    RESULT_VARIABLE restored OUTPUT_VARIABLE restore_out ERROR_VARIABLE restore_out)
  if(NOT restored EQUAL 0 OR NOT EXISTS ${webview2_nupkg})
    message(FATAL_ERROR "dotnet restore of the WebView2 SDK ${KESTROVA_WEBVIEW2_VERSION} failed:\n${restore_out}")
  endif()
endif()
file(SHA512 ${webview2_nupkg} webview2_hash)
set(webview2_recorded "")
if(EXISTS ${webview2_nupkg}.sha512)
  file(READ ${webview2_nupkg}.sha512 webview2_recorded)
  string(STRIP "${webview2_recorded}" webview2_recorded)
endif()
if(NOT webview2_hash STREQUAL KESTROVA_WEBVIEW2_SHA512 OR NOT webview2_recorded STREQUAL KESTROVA_WEBVIEW2_SHA512_BASE64)
  message(FATAL_ERROR "The restored WebView2 SDK package ${webview2_nupkg} is not the one this build expects "
                      "(SHA-512 ${webview2_hash}); delete ${webview2_packages} and configure again.")
endif()
set(KESTROVA_WEBVIEW2_LOADER ${webview2_root}/build/native/x64/WebView2Loader.dll)
# The loader ships beside the program: its own SHA-512 is checked too, here and again when the
# program is built (cmake/check_sha512.cmake), so that a file replaced after the package's check
# never ships.
set(KESTROVA_WEBVIEW2_LOADER_SHA512 "a3fca3f610a652b63326d021ed1a8551d3fde7780371955a7232b239833e120de9046138f58df64fd07ef3a9c4762ed2d768640e1ee674ee2c0d143784c71386")
file(SHA512 ${KESTROVA_WEBVIEW2_LOADER} webview2_loader_hash)
if(NOT webview2_loader_hash STREQUAL KESTROVA_WEBVIEW2_LOADER_SHA512)
  message(FATAL_ERROR "The WebView2 loader ${KESTROVA_WEBVIEW2_LOADER} is not the one this build expects "
                      "(SHA-512 ${webview2_loader_hash}); delete ${webview2_packages} and configure again.")
endif()
# WebView2.h includes <EventToken.h>, which mingw-w64 spells eventtoken.h.
set(webview2_forward ${CMAKE_BINARY_DIR}/webview2-include)
file(CONFIGURE OUTPUT ${webview2_forward}/EventToken.h CONTENT "#include <eventtoken.h>\n")
add_library(kestrova_webview2_sdk INTERFACE IMPORTED)
target_include_directories(kestrova_webview2_sdk SYSTEM INTERFACE ${webview2_forward} ${webview2_root}/build/native/include)
# Beside the program, and beside the tests that load the real loader.
foreach(dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/tests)
  file(COPY ${KESTROVA_WEBVIEW2_LOADER} DESTINATION ${dir})
endforeach()
