# Warning flags for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
# clang has no -Wshadow=local; its -Wshadow also covers locals hiding locals. Under clang the
# thread-safety analysis checks every GUARDED_BY, REQUIRES and EXCLUDES (preset clang).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wshadow -Wthread-safety)
else()
  add_compile_options(-Wshadow=local)
endif()
# g++ 12 warns about members left out of designated initializers, which is how records and
# queries are written here on purpose (left-out members take their defaults).
add_compile_options(-Wno-missing-field-initializers)
if(HALYARD_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 at -O2 and above reports -Wrestrict inside libstdc++'s std::string when a literal is
# added to a string ("x" + s), a known false positive of that release; it is silenced there
# rather than rewriting every such expression.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
