# One warning set for every target of the project.
function(zuno_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
    # Aggregates with default member values are meant to be filled partly.
    -Wno-missing-field-initializers)
  if(ZUNO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
