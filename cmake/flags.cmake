# Warnings as errors on both compilers, and the flags each leg needs.
add_compile_options(-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

if(PRN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
elseif(PRN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()

# Fuzz builds: coverage for libFuzzer and ASan/UBSan over everything, so the
# core's own code is both guided and checked.
if(PRN_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# Code that the DLL links: no exceptions, no RTTI, no thread-safe statics
# (those would need the C++ runtime), and each function in its own section so
# the linker can drop what the exports never reach.
function(prn_runtime_free target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    -ffunction-sections -fdata-sections)
  # gcc would turn byte loops into memmove/memset calls, which the DLL has no
  # runtime to satisfy; clang (fuzz builds) has no such option and needs none.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-tree-loop-distribute-patterns)
  endif()
  if(WIN32)
    target_compile_options(${target} PRIVATE -fno-stack-protector -mno-stack-arg-probe)
  endif()
endfunction()
