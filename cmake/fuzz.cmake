# The fuzz build (-DVELMOR_BUILD_FUZZ=ON): every library instrumented for libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the targets in fuzz/ linked with libFuzzer's
# own main. It needs clang (libFuzzer ships with clang only); scripts/fuzz configures build/fuzz with
# clang-16, which is the first Debian 12 clang that accepts C++23.
#
# The standard library stays libstdc++ (the one g++ uses), because ICU's C++ API, which the core
# links, is built against it; libc++ would need an ICU of its own. libstdc++ 12 shows <expected> only
# when __cpp_concepts is at least 202002L, and clang 16 still predefines 201907L although it
# implements what that header needs, so the macro is raised for C++ sources (clang 17 and later
# predefine the new value themselves).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELMOR_BUILD_FUZZ needs clang (libFuzzer), e.g. CC=clang-16 CXX=clang++-16")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "VELMOR_BUILD_FUZZ needs clang 16 or later for C++23")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-U__cpp_concepts -D__cpp_concepts=202002L>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>")
endif()
# Asio 1.22 looks for co_await support on clang only through <experimental/coroutine>; clang 16 has
# the standard <coroutine> of libstdc++, which Asio already takes for its coroutine types.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1)

set(VELMOR_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
add_compile_options(-fsanitize=fuzzer-no-link ${VELMOR_FUZZ_SANITIZERS})
add_link_options(${VELMOR_FUZZ_SANITIZERS})
