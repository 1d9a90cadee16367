# ostrel_forbid_link(TARGET forbidden): stops the configuration when
# `forbidden` is among the libraries TARGET links, directly or through any
# library it links. The layers below the database layer must not pull in
# the Firebird client library, and a stray link line would do so silently.
# Call it once every target involved is defined.
function(ostrel_forbid_link target forbidden)
  # An imported library also counts when linked by its file name.
  set(names ${forbidden})
  if(TARGET ${forbidden})
    get_target_property(location ${forbidden} IMPORTED_LOCATION)
    if(location)
      list(APPEND names ${location})
    endif()
  endif()
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    set(deps "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(listed ${current} ${property})
      if(listed)
        list(APPEND deps ${listed})
      endif()
    endforeach()
    foreach(dep ${deps})
      # A static library's private dependencies appear as $<LINK_ONLY:...>;
      # they are linked into its users all the same.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(dep IN_LIST names)
        message(FATAL_ERROR "${target} must not link ${forbidden}, but ${current} links it")
      endif()
      list(APPEND pending ${dep})
    endforeach()
  endwhile()
endfunction()
