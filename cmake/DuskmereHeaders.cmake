# dm_headers(TARGET FOLDER): the headers of FOLDER (a path from the source root,
# such as update/list) are TARGET's, included as "FOLDER/Name.h" by TARGET and by
# whatever links it, and by nothing else. Each target has an include folder of its
# own in the build tree holding only a link to FOLDER, so a target sees the headers
# of itself and of the targets it links, as docs/DESIGN.md's parts draw them.
function(dm_headers target folder)
  set(root "${PROJECT_BINARY_DIR}/include/${target}")
  set(link "${root}/${folder}")
  if(NOT IS_SYMLINK "${link}")
    get_filename_component(parent "${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${link}" SYMBOLIC)
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  elseif(kind MATCHES "LIBRARY")
    target_include_directories(${target} PUBLIC "${root}")
  else()
    target_include_directories(${target} PRIVATE "${root}")
  endif()
endfunction()
