# add_extension_module(<name> <sources>...)
#
# Builds one CPython extension module with the properties every module of
# this project ships with:
# - CPython 3.7 API only (Py_LIMITED_API), file named with the full EXT_SUFFIX;
# - position independent, strong stack protector, full RELRO, immediate binding;
# - PyInit_<name> as its only exported symbol (version script);
# - libc.so.6 as its only dependency: C++ without exceptions, RTTI or the
#   C++ runtime, linked by the C driver and without the C start files;
# - stripped, with its debug information in <file>.debug named by a
#   .gnu_debuglink section; the debug file carries no dynamic-linking
#   sections, so that wheel auditors can read it.

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

set(EXTENSION_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(add_extension_module name)
  Python_add_library(${name} MODULE WITH_SOABI ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    # The C driver adds no libstdc++; there is nothing of it to need.
    LINKER_LANGUAGE C)

  target_compile_definitions(${name} PRIVATE Py_LIMITED_API=0x03070000)
  target_compile_options(${name} PRIVATE
    -g3
    -fno-exceptions -fno-rtti
    -fstack-protector-strong -fstack-clash-protection -fcf-protection
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wcast-qual -Wold-style-cast -Wundef -Werror)

  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  set(MODULE_NAME ${name})
  configure_file(${EXTENSION_MODULE_DIR}/exports.map.in ${exports} @ONLY)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${exports})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${exports}
    -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,-z,text
    -Wl,--as-needed -Wl,--build-id=sha1)

  if(EXTENSION_SANITIZE)
    set(sanitize -fsanitize=address,undefined -fno-sanitize-recover=all
                 -fno-omit-frame-pointer)
    target_compile_options(${name} PRIVATE ${sanitize})
    target_link_options(${name} PRIVATE ${sanitize})
  else()
    # No static constructors or destructors exist, so the start files would
    # only add unversioned weak references (__gmon_start__, _ITM_*).
    target_link_options(${name} PRIVATE -nostartfiles)
  endif()

  # The debug file keeps the headers of the dynamic-linking sections, empty;
  # wheel auditors read every ELF file in a wheel as a library and fail on
  # them, and debuggers take that information from the module itself.
  set(dynamic_sections .dynamic .dynsym .dynstr .gnu.hash .gnu.version
      .gnu.version_r .rela.dyn .rela.plt)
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
