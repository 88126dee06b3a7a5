# Shared build rules: third-party headers, GoogleTest, warnings, and the helpers that turn a
# folder into one static library plus one test program.

include_guard(GLOBAL)
include(Embed)
include(LockRule)

if(WIN32)
  # The cross build takes the header-only libraries (Boost, nlohmann-json, CLI11, stb) from the
  # host's Debian packages. Only those folders are exposed, never the host's whole /usr/include,
  # whose C library headers would clash with MinGW's.
  set(VL_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${VL_HOST_INCLUDE})
  foreach(h boost nlohmann CLI stb)
    if(NOT IS_DIRECTORY /usr/include/${h})
      message(FATAL_ERROR "/usr/include/${h} is missing: run scripts/install-deps")
    endif()
    file(CREATE_LINK /usr/include/${h} ${VL_HOST_INCLUDE}/${h} SYMBOLIC)
  endforeach()
  add_library(vl_thirdparty INTERFACE)
  target_include_directories(vl_thirdparty SYSTEM INTERFACE ${VL_HOST_INCLUDE})
  # Asio's completion-port scheduler runs a thread of its own for the timers of each context,
  # and joining it when a context ends hangs (or the process ends) after a few contexts under
  # wine, where the Windows suites run. The loopback server waits on its sockets with the
  # select reactor instead, which needs no thread of its own.
  target_compile_definitions(vl_thirdparty INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
    BOOST_ASIO_NO_WIN32_LEAN_AND_MEAN BOOST_ASIO_DISABLE_IOCP)
  # A static runtime: the programs import only system DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  add_library(vl_thirdparty INTERFACE)
  find_package(Threads REQUIRED)
  target_link_libraries(vl_thirdparty INTERFACE Threads::Threads)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()
if(WIN32)
  # Boost.Asio's headers are large; the COFF object format needs the big-object form for them.
  add_compile_options(-Wa,-mbig-obj)
endif()

if(VL_BUILD_TESTS)
  if(WIN32)
    # GoogleTest from the source that Debian's libgtest-dev ships, built with the cross toolchain.
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # googletest's own build already defines the GTest:: aliases.
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

# Collects the sources of `dir` for this platform: files ending in _posix.cpp build only off
# Windows, files ending in _win32.cpp only on Windows, files ending in _test.cpp are tests.
function(vl_collect_sources dir out_sources out_tests)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources)
  set(tests)
  foreach(f ${all})
    get_filename_component(name ${f} NAME_WE)
    if(WIN32 AND name MATCHES "_posix(_test)?$")
      continue()
    endif()
    if(NOT WIN32 AND name MATCHES "_win32(_test)?$")
      continue()
    endif()
    if(name MATCHES "_test$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()

# Registers a GoogleTest program with CTest. Natively every test case is its own CTest entry;
# under wine one entry per program, since each wine start costs far more than a test case.
function(vl_register_gtest target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Builds the sources of the current folder as the static library `lib`, and its *_test.cpp
# files as the test program `lib_tests`, linked with `lib` and GoogleTest.
# Arguments after LIBS are linked into the library, after TEST_LIBS into the test program only;
# files named after EXCLUDE (such as a program's main.cpp) stay out of the library.
# A folder without sources or, when tests are built, without tests is an error.
function(vl_folder_library lib)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS;EXCLUDE" ${ARGN})
  vl_collect_sources(${CMAKE_CURRENT_SOURCE_DIR} sources tests)
  foreach(f ${sources})
    get_filename_component(name ${f} NAME)
    if(name IN_LIST ARG_EXCLUDE)
      list(REMOVE_ITEM sources ${f})
    endif()
  endforeach()
  add_library(${lib} STATIC ${sources})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC vl_thirdparty ${ARG_LIBS})
  if(VL_BUILD_TESTS)
    if(NOT tests)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR} has no *_test.cpp for ${lib}_tests")
    endif()
    add_executable(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_TEST_LIBS} GTest::gmock GTest::gtest_main)
    vl_register_gtest(${lib}_tests)
  endif()
endfunction()
