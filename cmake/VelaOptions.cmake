# Compiler warnings and sanitizers shared by every target of the project.

add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Qt 5 headers trip this one with GCC 12.
  add_compile_options(-Wno-deprecated-copy)
endif()
if(VELA_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

if(VELA_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELA_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Boost.Asio's fenced blocks use atomic_thread_fence, which GCC warns about under TSan.
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT VELA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown VELA_SANITIZE value '${VELA_SANITIZE}'")
endif()

# Boost.Asio: no deprecated interfaces, standard library types where they exist.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)
