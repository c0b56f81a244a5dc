# QUARVEL_SANITIZE: the modules are built with ASan and UBSan (any finding
# aborts), and every test's interpreter preloads the ASan runtime, which must
# come first in a process whose main program is not instrumented, and the C++
# runtime, so that ASan finds the real __cxa_throw when it starts.
# QUARVEL_TEST_ENVIRONMENT is what each test adds to its environment.
set(QUARVEL_TEST_ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
if(QUARVEL_SANITIZE)
  set(QUARVEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${QUARVEL_SANITIZER_FLAGS})
  add_link_options(${QUARVEL_SANITIZER_FLAGS})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                  OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${asan_runtime}" OR NOT EXISTS "${cxx_runtime}")
    message(FATAL_ERROR "QUARVEL_SANITIZE: the compiler's ASan or C++ runtime was not found")
  endif()
  # The interpreter's own allocations outlive it by design: leak reports would
  # be about CPython, not about the modules.
  list(APPEND QUARVEL_TEST_ENVIRONMENT
       "LD_PRELOAD=${asan_runtime}:${cxx_runtime}"
       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1"
       "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  message(STATUS "Sanitizers: ASan + UBSan, runtime ${asan_runtime}")
endif()
