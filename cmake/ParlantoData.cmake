# The program's data folder (help pages, licence, icons, demo definitions):
# beside the programs in the build tree (bin/), so a build runs as it is, and
# <datadir>/parlanto in an installed tree.
set(PARLANTO_DATA_BUILD_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
set(PARLANTO_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/parlanto)
# How the program gets from its own folder to the data folder when installed.
file(RELATIVE_PATH PARLANTO_DATA_FROM_BINDIR
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${PARLANTO_INSTALL_DATADIR})

# parlanto_add_data_files(<subfolder> <file>... [RENAME <name>])
# Copies the files into the build tree's data folder (at configure time; a
# changed file is copied again) and installs them into the installed one.
# "." is the data folder itself; RENAME takes a single file.
function(parlanto_add_data_files subdir)
  cmake_parse_arguments(D "" "RENAME" "" ${ARGN})
  foreach(file ${D_UNPARSED_ARGUMENTS})
    get_filename_component(file ${file} ABSOLUTE)
    get_filename_component(name ${file} NAME)
    if(D_RENAME)
      set(name ${D_RENAME})
    endif()
    configure_file(${file} ${PARLANTO_DATA_BUILD_DIR}/${subdir}/${name} COPYONLY)
    install(FILES ${file} DESTINATION ${PARLANTO_INSTALL_DATADIR}/${subdir} RENAME ${name})
  endforeach()
endfunction()
