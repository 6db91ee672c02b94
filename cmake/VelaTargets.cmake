# Helpers that give every target of the kit the same flags.

# Warnings for our own code; third-party headers come in as system includes.
function(vela_set_warnings target)
  # -Wrestrict: GCC 12 reports std::string appends as overlapping copies (GCC bug 105329).
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-restrict)
  if(VELA_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vela_add_library(<name> [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE_DIRS ...])
# Headers live in <folder>/include unless INCLUDE_DIRS says otherwise.
function(vela_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE_DIRS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_INCLUDE_DIRS)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIRS})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  vela_set_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY VELA_LIBRARIES ${name})
endfunction()

# vela_add_tests(<library> [LIBS ...]): one GoogleTest executable from every
# *_test.cpp of the calling folder, linked with the library under test and the shared test
# helpers (tests/support); LIBS adds more, such as vela_allocation_counter.
function(vela_add_tests library)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(target ${library}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_LIBS} vela_test_support
    GTest::gtest GTest::gmock GTest::gtest_main)
  # Back traces resolve symbols of the executable only when they are exported.
  target_link_options(${target} PRIVATE -rdynamic)
  vela_set_warnings(${target})
  # Labelled by library, so a run can pick libraries (the ThreadSanitizer run does).
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${library})
endfunction()
