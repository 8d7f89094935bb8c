# Included by the install step (install(CODE)), where CMAKE_INSTALL_PREFIX is the prefix of this
# installation (cmake --install --prefix X), not the one the build was configured with: the
# paths that the units name are made here, so they hold wherever the files go.
# In: OSTRELO_TEMPLATE (the file), OSTRELO_DESTINATION and OSTRELO_NAME (where it goes, relative
# to the prefix or absolute), and the GNUInstallDirs value OSTRELO_SBINDIR.
function(ostrelo_full_path out path)
    if(IS_ABSOLUTE "${path}")
        set(${out} "${path}" PARENT_SCOPE)
    else()
        set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
    endif()
endfunction()

ostrelo_full_path(sbindir "${OSTRELO_SBINDIR}")
ostrelo_full_path(destination "${OSTRELO_DESTINATION}")
# A unit's command line splits at blanks and expands "%": a path is quoted where it must be.
function(ostrelo_unit_word out path)
    string(REPLACE "%" "%%" word "${path}")
    if(word MATCHES "[ \t\"'\\;]")
        string(REPLACE "\\" "\\\\" word "${word}")
        string(REPLACE "\"" "\\\"" word "${word}")
        set(word "\"${word}\"")
    endif()
    set(${out} "${word}" PARENT_SCOPE)
endfunction()
ostrelo_unit_word(ADMIND "${sbindir}/qorvan-gate-admind")
set(target "$ENV{DESTDIR}${destination}/${OSTRELO_NAME}")
message(STATUS "Installing: ${target}")
configure_file("${OSTRELO_TEMPLATE}" "${target}" @ONLY)
file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
