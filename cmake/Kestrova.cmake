if(WIN32)
  set(KESTROVA_OS windows)
else()
  set(KESTROVA_OS linux)
endif()

# X11's headers (included directly or through GDK's) define macros (None, Status, Bool) that a
# file using them may undefine after its includes: such a file is compiled as a unit of its own,
# never beside another.
# A feature's install unit (<feature>/install.cpp) is compiled on its own too: it includes most
# of its feature's headers, and beside other files it would only move the units' boundaries.
function(kestrova_units_of_their_own sources)
  foreach(src ${sources})
    if(src MATCHES "/install\\.cpp$")
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    file(STRINGS ${src} x11 REGEX "^#include <(X11/|gdk/gdkx\\.h)")
    if(x11)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# One library target per source folder, named kestrova_<folder>. Sources are picked up by
# folder so that adding a feature file needs no edit here; per-OS files live in <folder>/linux
# and <folder>/windows, and only the target system's folder is built.
# SUBDIRS names the folders of a library grouped by subsystem (app/shell, app/library, ...).
function(kestrova_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;SUBDIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/${sub}/*.cpp)
    list(APPEND sources ${sub_sources})
  endforeach()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/${KESTROVA_OS})
    file(GLOB os_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/${KESTROVA_OS}/*.cpp)
    list(APPEND sources ${os_sources})
  endif()
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  kestrova_units_of_their_own("${sources}")
  if(NOT sources)
    add_library(kestrova_${name} INTERFACE)
    target_include_directories(kestrova_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestrova_${name} INTERFACE ${ARG_LIBS})
  else()
    add_library(kestrova_${name} STATIC ${sources})
    target_include_directories(kestrova_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(kestrova_${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# Whether a test or test-support source builds for the target system: on Windows, a file that
# includes a Linux-only header (X11, GTK, POSIX, the Linux build's libraries) or a test double
# built on them is left out.
set(KESTROVA_LINUX_ONLY_INCLUDES
    "^#include <(X11|gtk|gdk|glib|gio|webkit2|libsecret|curl|openssl|httplib|unicode|sys|unistd|dirent|fcntl|signal|poll|pwd|spawn|png|jpeglib|tiffio)[/.>]"
    "^#include \"(webview/linux/|webview/gtk_loop|support/page_server\\.h)")
# The test doubles that the Windows build has a side of its own for (the fake service forwarding
# to the native one, the Win32 fake viewer, the bridge driver): a file that includes one builds on
# Windows only when its caller says WITH_DOUBLES (the application's tests and the support code).
set(KESTROVA_WINDOWS_DOUBLE_INCLUDES "^#include \"support/(fake_service|fake_viewer|bridge_app)\\.h")
# On Linux, a file that includes a Win32 header (a Windows-only test program) is left out.
set(KESTROVA_WINDOWS_ONLY_INCLUDES "^#include <(windows|winuser|shellapi|tlhelp32)\\.h>")
# Only an include outside any #if counts: a test that includes a header for one system's own
# cases under #ifdef still builds, and its other cases run, everywhere.
function(kestrova_builds_here out file)
  set(ok TRUE)
  if(WIN32)
    set(patterns ${KESTROVA_LINUX_ONLY_INCLUDES})
    if(NOT "WITH_DOUBLES" IN_LIST ARGN)
      list(APPEND patterns ${KESTROVA_WINDOWS_DOUBLE_INCLUDES})
    endif()
  else()
    set(patterns ${KESTROVA_WINDOWS_ONLY_INCLUDES})
  endif()
  foreach(pattern ${patterns})
    file(STRINGS ${file} lines REGEX "^#(if|endif)|${pattern}")
    set(depth 0)
    foreach(line IN LISTS lines)
      if(line MATCHES "^#if")
        math(EXPR depth "${depth} + 1")
      elseif(line MATCHES "^#endif")
        math(EXPR depth "${depth} - 1")
      elseif(depth EQUAL 0)
        set(ok FALSE)
      endif()
    endforeach()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Test programs that run through an emulator (the Windows build's, under Wine through
# scripts/wine-run) pay for a start of Wine per process: each test suite is one ctest entry
# whose cases run in one process (cmake/KestrovaSuites.cmake lists them when the program is
# built). Wine's prefix is a build step of its own before any listing, and a fixture of the
# test run before any test (in case the prefix was removed since), neither with a time limit a
# loaded machine reaches; the run's last step ends Wine's session. The cases the Makefile's
# WINDOWS_..._NOT_YET lists name are entries of their own, so that the test run can leave them out.
function(kestrova_emulated_tests target)
  # Each entry is labelled with its folder (app_tests: app), as the native tests are.
  string(REGEX REPLACE "_tests$" "" label ${target})
  set(lock "")
  if(ARGN)
    set(lock " RESOURCE_LOCK ${ARGN}")
  endif()
  get_property(fixture GLOBAL PROPERTY KESTROVA_WINE_FIXTURE)
  if(NOT fixture)
    set_property(GLOBAL PROPERTY KESTROVA_WINE_FIXTURE ON)
    add_custom_target(wine-prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --prepare VERBATIM)
    add_test(NAME wine-prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --prepare)
    add_test(NAME wine-session-end COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --end)
    set_tests_properties(wine-prefix PROPERTIES FIXTURES_SETUP kestrova_wine TIMEOUT 3600)
    set_tests_properties(wine-session-end PROPERTIES FIXTURES_CLEANUP kestrova_wine TIMEOUT 3600)
  endif()
  add_dependencies(${target} wine-prefix)
  set(makefile ${PROJECT_SOURCE_DIR}/Makefile)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${makefile})
  # Every WINDOWS_..._NOT_YET line of the Makefile (one per reason).
  file(STRINGS ${makefile} lists REGEX "^WINDOWS_[A-Z_]*NOT_YET *=")
  set(not_yet "")
  foreach(line IN LISTS lists)
    string(REGEX REPLACE "^WINDOWS_[A-Z_]*NOT_YET *= *\\^\\(|\\)\\$\\$ *$" "" cases "${line}")
    string(REPLACE "\\." "." cases "${cases}")
    string(REPLACE "|" "," cases "${cases}")
    if(not_yet)
      string(APPEND not_yet ",")
    endif()
    string(APPEND not_yet "${cases}")
  endforeach()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  # The listing runs after each link: a change of the lister relinks, so that it runs again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/KestrovaSuites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND}
            -D EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
            -D PROGRAM=$<TARGET_FILE:${target}>
            -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -D CTEST_FILE=${ctest_file}
            -D OWN_CASES=${not_yet}
            "-D PROPERTIES=FIXTURES_REQUIRED kestrova_wine LABELS ${label}${lock}"
            -D TIMEOUT=900
            -D CASE_TIMEOUT=60
            -D ENTRY_TIMEOUT=300
            -P ${PROJECT_SOURCE_DIR}/cmake/KestrovaSuites.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# tests/<folder>/*_test.cpp (and those of its SUBDIRS) build one test executable per folder,
# each case a ctest test (each suite, under an emulator); with ONLY, just the sources whose path
# matches that pattern, and without those EXCEPT matches; with LOCK, its cases never run beside
# each other or another holder of that lock; WITH_DOUBLES as kestrova_builds_here.
function(kestrova_tests name)
  cmake_parse_arguments(ARG "WITH_DOUBLES" "ONLY;EXCEPT;LOCK" "LIBS;SUBDIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/${sub}/*_test.cpp)
    list(APPEND sources ${sub_sources})
  endforeach()
  if(ARG_ONLY AND sources)
    list(FILTER sources INCLUDE REGEX "${ARG_ONLY}")
  endif()
  if(ARG_EXCEPT AND sources)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCEPT}")
  endif()
  set(doubles "")
  if(ARG_WITH_DOUBLES)
    set(doubles WITH_DOUBLES)
  endif()
  set(here "")
  foreach(src ${sources})
    kestrova_builds_here(ok ${src} ${doubles})
    if(ok)
      list(APPEND here ${src})
    endif()
  endforeach()
  set(sources ${here})
  if(NOT sources)
    return()
  endif()
  kestrova_units_of_their_own("${sources}")
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} kestrova_test_support kestrova_test_main GTest::gmock)
  set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/tests)
  # Sanitizer options and their suppressions (tests/*.supp) come from the test presets' environment.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    kestrova_emulated_tests(${name}_tests ${ARG_LOCK})
  elseif(ARG_LOCK)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES RESOURCE_LOCK ${ARG_LOCK} LABELS ${name})
  else()
    # Each case is labelled with its folder, so that a test preset can take or leave one folder.
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
  endif()
endfunction()
