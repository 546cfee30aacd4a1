# The libraries found outside CMake's own modules, as imported targets: Tolvex::Gcrypt (DES),
# Tolvex::CLI11 (tolvexctl's command line), and GoogleTest's GTest::gtest, GTest::gtest_main and
# GTest::gmock.

# libgcrypt: from pkg-config; linked statically on Windows, where the programs ship alone.
if(WIN32)
  find_library(TOLVEX_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
  find_library(TOLVEX_GPG_ERROR_LIB NAMES libgpg-error.a REQUIRED)
  find_path(TOLVEX_GCRYPT_INCLUDE gcrypt.h REQUIRED)
  add_library(Tolvex::Gcrypt INTERFACE IMPORTED)
  target_include_directories(Tolvex::Gcrypt INTERFACE ${TOLVEX_GCRYPT_INCLUDE})
  target_link_libraries(Tolvex::Gcrypt INTERFACE ${TOLVEX_GCRYPT_LIB} ${TOLVEX_GPG_ERROR_LIB} ws2_32)
else()
  # Its header only: the library is loaded by name with the first DES operation
  # (crypto/password_protection.cpp), so that a program's start does not load it. The package
  # names it among its dependencies (Packaging.cmake).
  pkg_check_modules(GCRYPT REQUIRED libgcrypt)
  add_library(Tolvex::Gcrypt INTERFACE IMPORTED)
  target_include_directories(Tolvex::Gcrypt INTERFACE ${GCRYPT_INCLUDE_DIRS})
endif()

# CLI11 is header-only. The cross build sees only the MinGW headers, so it reaches the host's
# copy through a folder of its own that holds nothing but a link to it.
find_path(TOLVEX_CLI11_HOST_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(CMAKE_CROSSCOMPILING)
  set(cli11_dir ${CMAKE_BINARY_DIR}/cli11-include)
  file(MAKE_DIRECTORY ${cli11_dir})
  file(CREATE_LINK ${TOLVEX_CLI11_HOST_INCLUDE}/CLI ${cli11_dir}/CLI SYMBOLIC)
else()
  set(cli11_dir ${TOLVEX_CLI11_HOST_INCLUDE})
endif()
add_library(Tolvex::CLI11 INTERFACE IMPORTED)
target_include_directories(Tolvex::CLI11 SYSTEM INTERFACE ${cli11_dir})

# GoogleTest: the packaged build on Linux; on Windows built here from the sources that
# libgtest-dev ships in /usr/src/googletest.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
