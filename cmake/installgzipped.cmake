# evdevtouch_install_gzipped(FILE DESTINATION COMPONENT [NAME NAME]): installs FILE compressed
# the way Debian wants manual pages and change logs: gzip -9n, the best compression and no file
# name or time inside, so that two builds give the same bytes. NAME (default: FILE's name) is
# the installed name without ".gz".
function(evdevtouch_install_gzipped file destination component)
    cmake_parse_arguments(G "" "NAME" "" ${ARGN})
    get_filename_component(name "${file}" NAME)
    if(G_NAME)
        set(name "${G_NAME}")
    endif()
    set(out "${CMAKE_CURRENT_BINARY_DIR}/gzipped/${component}/${name}.gz")
    add_custom_command(OUTPUT "${out}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/gzipped/${component}"
        COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh "${file}" "${out}"
        DEPENDS "${file}" VERBATIM)
    string(MAKE_C_IDENTIFIER "gzip_${component}_${name}" target)
    add_custom_target(${target} ALL DEPENDS "${out}")
    install(FILES "${out}" DESTINATION "${destination}" COMPONENT ${component})
endfunction()
