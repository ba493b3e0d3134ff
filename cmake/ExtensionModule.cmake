# add_extension_module(<name> <sources>...)
#
# Builds one CPython extension module with the properties every module of
# this project ships with:
# - the functions of the CPython 3.7 stable ABI only, through the limited API
#   that include/module_frame.h chooses from the interpreter's headers (3.7's
#   up to 3.11; none where the interpreter is free-threaded); file named with
#   the full EXT_SUFFIX;
# - position independent, strong stack protector, full RELRO, immediate
#   binding, _FORTIFY_SOURCE 2 at least: a floor that the builder's flags
#   may raise, never lower; the architecture's control-flow protection;
# - PyInit_<name> as its only exported symbol (version script);
# - libc.so.6 as its only dependency: C++ without exceptions, RTTI or the
#   C++ runtime, linked by the C driver and without the C start files;
# - stripped, with its debug information in <file>.debug named by a
#   .gnu_debuglink section; the debug file carries no dynamic-linking
#   sections, so that wheel auditors can read it;
# - the same bytes from the same sources, wherever they and the build lie.
#
# The builder's CFLAGS and CXXFLAGS both reach the compiles and the link
# (the C driver links C++ objects here): at the compiles, the CFLAGS that
# C++ takes too. -fsanitize in them gives a sanitizer build, as
# EXTENSION_SANITIZE does.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

set(EXTENSION_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR})

separate_arguments(builder_c_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
separate_arguments(builder_cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
set(EXTENSION_LINK_FLAGS)  # CXXFLAGS that the C driver's link lacks
foreach(flag IN LISTS builder_cxx_flags)
  if(NOT flag IN_LIST builder_c_flags)
    list(APPEND EXTENSION_LINK_FLAGS ${flag})
  endif()
endforeach()
set(EXTENSION_COMPILE_FLAGS)  # CFLAGS that C++ takes and CXXFLAGS lack
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)  # the compile alone is asked
foreach(flag IN LISTS builder_c_flags)
  if(NOT flag IN_LIST builder_cxx_flags)
    string(MAKE_C_IDENTIFIER "EXTENSION_CXX_TAKES${flag}" takes)
    check_cxx_compiler_flag(${flag} ${takes})
    if(${takes})
      list(APPEND EXTENSION_COMPILE_FLAGS ${flag})
    endif()
  endif()
endforeach()
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)

string(JOIN " " all_builder_flags ${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}
       ${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS})
if(all_builder_flags MATCHES "-fsanitize=")
  set(EXTENSION_BUILDER_SANITIZES ON)
  message(STATUS "The builder's flags ask for a sanitizer: a sanitizer build, "
                 "as with EXTENSION_SANITIZE")
endif()

# The hardening floor. The builder's flags, or the compiler's own defaults,
# may already give more: a later -D_FORTIFY_SOURCE=2 or
# -fstack-protector-strong would lower it.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_config)
set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_${build_config}}")
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("
#if !defined(_FORTIFY_SOURCE) || _FORTIFY_SOURCE < 2
#error below the floor
#endif
int main() { return 0; }" EXTENSION_FORTIFIED)
unset(CMAKE_REQUIRED_FLAGS)
# Control-flow protection where the architecture has it, by what the
# compiler targets: IBT and shadow stacks on x86-64, BTI and pointer
# authentication on aarch64; ppc64le and s390x have none.
check_cxx_source_compiles("
#ifndef __x86_64__
#error not x86-64
#endif
int main() { return 0; }" EXTENSION_TARGETS_X86_64)
check_cxx_source_compiles("
#ifndef __aarch64__
#error not aarch64
#endif
int main() { return 0; }" EXTENSION_TARGETS_AARCH64)
set(EXTENSION_HARDENING -fstack-clash-protection)
if(EXTENSION_TARGETS_X86_64)
  list(APPEND EXTENSION_HARDENING -fcf-protection)
elseif(EXTENSION_TARGETS_AARCH64)
  list(APPEND EXTENSION_HARDENING -mbranch-protection=standard)
endif()
if(NOT all_builder_flags MATCHES "-fstack-protector-all")
  list(APPEND EXTENSION_HARDENING -fstack-protector-strong)
endif()
if(NOT EXTENSION_FORTIFIED)
  # glibc's checks need the optimizer: not in a Debug build.
  list(APPEND EXTENSION_HARDENING
       $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
endif()

function(add_extension_module name)
  Python_add_library(${name} MODULE WITH_SOABI ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    # The C driver adds no libstdc++; there is nothing of it to need.
    LINKER_LANGUAGE C)
  # A cross build is named by the target interpreter's EXT_SUFFIX, which
  # CMake does not ask for when it cross-compiles.
  if(EXTENSION_SUFFIX)
    set_target_properties(${name} PROPERTIES SUFFIX ${EXTENSION_SUFFIX})
  endif()

  target_include_directories(${name} PRIVATE ${EXTENSION_MODULE_DIR}/../include)
  # 64-bit file offsets in every source, as Python.h asks of those that
  # include it: on 32-bit targets off_t is 32-bit otherwise.
  target_compile_definitions(${name} PRIVATE _FILE_OFFSET_BITS=64)
  target_compile_options(${name} PRIVATE
    ${EXTENSION_COMPILE_FLAGS}
    -g3
    # What gcc's -g3 records: the macros, and the options in the producer.
    $<$<CXX_COMPILER_ID:Clang>:-fdebug-macro -grecord-command-line>
    # The same bytes wherever the sources and the build lie: the debug
    # information names them relative to the source tree. Not in a coverage
    # build, whose counts go beside its objects, wherever a test runs.
    $<$<NOT:$<BOOL:${EXTENSION_COVERAGE}>>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>
    $<$<NOT:$<BOOL:${EXTENSION_COVERAGE}>>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>
    -fno-exceptions -fno-rtti
    ${EXTENSION_HARDENING}
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wcast-qual -Wold-style-cast -Wundef -Werror)

  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  set(MODULE_NAME ${name})
  configure_file(${EXTENSION_MODULE_DIR}/exports.map.in ${exports} @ONLY)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${exports})
  target_link_options(${name} PRIVATE
    ${EXTENSION_LINK_FLAGS}
    -Wl,--version-script=${exports}
    -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,-z,text
    -Wl,--as-needed -Wl,--build-id=sha1)

  if(EXTENSION_SANITIZE)
    set(sanitize -fsanitize=address,undefined -fno-sanitize-recover=all
                 -fno-omit-frame-pointer)
    target_compile_options(${name} PRIVATE ${sanitize})
    target_link_options(${name} PRIVATE ${sanitize})
  elseif(EXTENSION_COVERAGE)
    # gcov's counters, written out when the process ends; its runtime's
    # constructors and the start files they expect stay.
    # Atomic counters: copies run on many threads at once.
    target_compile_options(${name} PRIVATE --coverage -fprofile-update=atomic)
    target_link_options(${name} PRIVATE --coverage)
  elseif(EXTENSION_BUILDER_SANITIZES)
    # The runtime's constructors and the start files it expects stay.
  else()
    # No static constructors or destructors exist, so the start files would
    # only add unversioned weak references (__gmon_start__, _ITM_*).
    target_link_options(${name} PRIVATE -nostartfiles)
  endif()

  # The debug file would keep the headers of the dynamic-linking sections,
  # empty; wheel auditors read every ELF file in a wheel as a library and
  # fail on them, and debuggers take that information from the module
  # itself. Every such section that a linker may make goes (llvm-objcopy
  # refuses to drop one that a kept one links to: .hash to .dynsym).
  set(dynamic_sections .interp .dynamic .dynsym .dynstr .hash .gnu.hash
      .gnu.version .gnu.version_d .gnu.version_r .rela.dyn .rela.plt
      .relr.dyn)
  list(TRANSFORM dynamic_sections PREPEND --remove-section=)
  set(file $<TARGET_FILE_NAME:${name}>)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${dynamic_sections} ${file} ${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>
    COMMENT "Splitting the debug information of ${name}"
    VERBATIM)

  install(TARGETS ${name} LIBRARY DESTINATION .)
  if(EXTENSION_INSTALL_DEBUG)
    install(FILES $<TARGET_FILE:${name}>.debug DESTINATION .)
  endif()
endfunction()
