# HALYARD_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# HALYARD_SANITIZE=thread with ThreadSanitizer, HALYARD_SANITIZE=fuzzer with both of the first
# and libFuzzer's coverage (clang only), plus the fuzz targets under fuzz/.
if(HALYARD_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(HALYARD_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(HALYARD_SANITIZE STREQUAL "fuzzer")
  # Everything carries libFuzzer's coverage hooks; only the programs under fuzz/ link its main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALYARD_SANITIZE=fuzzer needs clang (preset fuzz)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT HALYARD_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALYARD_SANITIZE must be empty, address, thread or fuzzer")
endif()
