# Each library's headers are reached as "<folder>/<name>.h" through an include
# root of its own, build/include/<target>/, which holds one-line forwarding
# headers and nothing else. A target sees its own root and the roots of the
# libraries it links, so a header included against the layering (a lower
# library reaching into an upper one, or a library into one it does not link)
# fails to build instead of holding by habit.
#
#   kx_public_headers(<target> <folder under src/> [HEADERS name.h...])
#
# Without HEADERS, every *.h directly in the folder is public.
function(kx_public_headers target folder)
  cmake_parse_arguments(P "" "" "HEADERS" ${ARGN})
  set(src_dir ${CMAKE_SOURCE_DIR}/src/${folder})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  if(P_HEADERS)
    set(headers "")
    foreach(name ${P_HEADERS})
      list(APPEND headers ${src_dir}/${name})
    endforeach()
  else()
    file(GLOB headers CONFIGURE_DEPENDS ${src_dir}/*.h)
  endif()
  set(wanted "")
  foreach(h ${headers})
    get_filename_component(name ${h} NAME)
    list(APPEND wanted ${root}/${folder}/${name})
    # Rewritten only when its text changes, so a reconfigure rebuilds nothing.
    file(CONFIGURE OUTPUT ${root}/${folder}/${name} CONTENT "#include \"${h}\"\n")
  endforeach()
  # Forwarders of headers that are gone or no longer public.
  file(GLOB_RECURSE present ${root}/*.h)
  foreach(f ${present})
    if(NOT f IN_LIST wanted)
      file(REMOVE ${f})
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
