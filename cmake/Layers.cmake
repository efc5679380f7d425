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
