# HALYARD_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# HALYARD_SANITIZE=thread with ThreadSanitizer.
if(HALYARD_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(HALYARD_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HALYARD_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALYARD_SANITIZE must be empty, address or thread")
endif()
