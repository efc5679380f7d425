# One-way layers. Every library sees only its own folder and the folders of the libraries
# it links: each library gets an include root of its own in the build tree, holding links
# to the folders (or single headers) it publishes. A header of a layer above is not under
# any root a lower layer sees, so an include that points up fails to build.
set(ZUNO_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# zuno_layer(TARGET PUBLISHES path...): `path` relative to the source tree; the target's
# own sources and its users include the published headers by that same path.
function(zuno_layer target)
  cmake_parse_arguments(ARG "" "" "PUBLISHES" ${ARGN})
  set(root ${ZUNO_LAYER_ROOT}/${target})
  foreach(path IN LISTS ARG_PUBLISHES)
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${root}/${path})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# zuno_layer_probe(NAME TARGET HEADER REFUSED|SEEN): a test that compiles a file including
# HEADER with everything TARGET's sources are compiled with (its own include root and those
# of the libraries it links). REFUSED: the include must not build, as for a header of a
# layer above TARGET; SEEN: it must, which shows the probe itself works.
function(zuno_layer_probe name target header expect)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/layer_probes/${name}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  set(includes "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  set(options "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>")
  add_test(NAME Layers.${name}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only "$<$<BOOL:${options}>:${options}>"
                   "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>" ${probe}
           COMMAND_EXPAND_LISTS)
  if(expect STREQUAL "REFUSED")
    set_tests_properties(Layers.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "${header}: No such file or directory")
  endif()
endfunction()
