# Compiler settings of the fuzz tree (REGISTRY_FUZZ=ON): clang with libFuzzer's coverage
# instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer on every library, so a
# fault anywhere under a parser stops the fuzzer with a report.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "REGISTRY_FUZZ needs clang (scripts/fuzz configures clang++-16)")
endif()
if(REGISTRY_SANITIZE OR REGISTRY_TSAN)
  message(FATAL_ERROR "REGISTRY_FUZZ brings its own sanitizers: leave REGISTRY_SANITIZE and REGISTRY_TSAN off")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# clang 16 implements conditionally trivial special members (P0848), which libstdc++ 12's
# <expected> waits for, but announces an older __cpp_concepts; without the newer value
# std::expected is missing. Only the fuzz tree is built with clang.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
add_compile_options(-Wno-unused-command-line-argument)

# -O1: fast enough to fuzz, quicker to build than -O2; assertions stay on.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1")
