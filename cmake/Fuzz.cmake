# Instrumentation for the libFuzzer targets under fuzz/. Every library of the
# project is compiled with coverage feedback and AddressSanitizer +
# UndefinedBehaviorSanitizer, so the fuzzer sees (and checks) the code it
# drives, not only the target's own file. Clang only: GCC has no libFuzzer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LIMPERA_FUZZ needs Clang (configure with CC=clang-16 CXX=clang++-16)")
endif()
if(LIMPERA_SANITIZE OR LIMPERA_TSAN)
  message(FATAL_ERROR "LIMPERA_FUZZ brings its own sanitizers; leave LIMPERA_SANITIZE and LIMPERA_TSAN off")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only when the compiler announces the
# C++20 concepts feature level; Clang 16 implements what <expected> needs
# (conditionally trivial special members) but still announces the older
# level, so the announcement is raised by hand.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "LIMPERA_FUZZ needs Clang 16 or newer (std::expected of libstdc++ 12)")
endif()
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
