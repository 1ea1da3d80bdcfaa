# zelvo_add_folders(<folder>... COMING <folder>...): adds the listed folders of the source
# tree in their order. A slip in the list must not silently drop part of the build, so the
# configure stops at a listed folder without a CMakeLists.txt, and at a folder (one or two
# levels down) with a CMakeLists.txt that is not listed, unless its parent is listed and adds
# its own subfolders (tests/, bench/). Folders also named under COMING are still to be
# written: while they have no CMakeLists.txt they are skipped.
function(zelvo_add_folders)
  cmake_parse_arguments(_zelvo "" "" "COMING" ${ARGN})
  set(_zelvo_listed ${_zelvo_UNPARSED_ARGUMENTS})
  foreach(_zelvo_dir ${_zelvo_COMING})
    if(NOT _zelvo_dir IN_LIST _zelvo_listed)
      message(FATAL_ERROR "The folder list does not name ${_zelvo_dir}, which it says is coming")
    endif()
  endforeach()
  foreach(_zelvo_dir ${_zelvo_listed})
    if(NOT _zelvo_dir IN_LIST _zelvo_COMING AND NOT EXISTS ${PROJECT_SOURCE_DIR}/${_zelvo_dir}/CMakeLists.txt)
      message(FATAL_ERROR "The folder list names ${_zelvo_dir}, which has no CMakeLists.txt")
    endif()
  endforeach()

  file(GLOB _zelvo_found RELATIVE ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/*/CMakeLists.txt ${PROJECT_SOURCE_DIR}/*/*/CMakeLists.txt)
  foreach(_zelvo_file ${_zelvo_found})
    get_filename_component(_zelvo_dir ${_zelvo_file} DIRECTORY)
    get_filename_component(_zelvo_parent ${_zelvo_dir} DIRECTORY)
    if(_zelvo_dir STREQUAL "" OR _zelvo_dir IN_LIST _zelvo_listed)
      continue()
    endif()
    set(_zelvo_adds "")
    if(_zelvo_parent IN_LIST _zelvo_listed)
      file(STRINGS ${PROJECT_SOURCE_DIR}/${_zelvo_parent}/CMakeLists.txt _zelvo_adds REGEX "add_subdirectory")
    endif()
    if(NOT _zelvo_adds)
      message(FATAL_ERROR "${_zelvo_dir} has a CMakeLists.txt but is not in the folder list")
    endif()
  endforeach()

  foreach(_zelvo_dir ${_zelvo_listed})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${_zelvo_dir}/CMakeLists.txt)
      add_subdirectory(${_zelvo_dir})
    endif()
  endforeach()
endfunction()
