# Shared compile flags and the test registration every component uses.

macro(bm_setup_flags)
  add_compile_options(-Wall -Wextra)
  if(BM_WERROR)
    add_compile_options(-Werror)
  endif()
  # __FILE__ becomes "../src/<path in the tree>", the form the engine's OOM lines print.
  add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=../src/)
  if(BM_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endmacro()

# Sanitizer settings for every test process (and the programs it starts).
set(BM_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
)

# bm_add_tests(NAME <target> DIR <folder> LABEL <unit|e2e|gui> LIBS <libs...> [ENV <k=v...>])
# Builds every *.cpp of DIR into one GoogleTest program and registers each test with CTest.
function(bm_add_tests)
  cmake_parse_arguments(T "" "NAME;DIR;LABEL;TIMEOUT" "LIBS;ENV" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${srcs})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # gtest_discover_tests flattens its PROPERTIES, so an ENVIRONMENT list would keep only its
  # first variable: the tests run (and are listed) through env with all of them instead.
  set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env ${BM_TEST_ENV}
               ${T_ENV})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
