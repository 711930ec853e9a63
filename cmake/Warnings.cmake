# Warning flags for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
# g++ 12 warns about members left out of designated initializers, which is how records and
# queries are written here on purpose (left-out members take their defaults).
add_compile_options(-Wno-missing-field-initializers)
if(HALYARD_WERROR)
  add_compile_options(-Werror)
endif()
