# Helpers shared by the folders.

# A kernel library under the fixed file name the module looks for: Brennic or Stavrel,
# "Brennic.dll" on Windows and "libBrennic.so" natively. OUTPUT_DIR defaults to bin/.
function(velostra_kernel_library target)
  cmake_parse_arguments(K "" "NAME;OUTPUT_DIR" "SOURCES;DEFINITIONS;LIBRARIES" ${ARGN})
  add_library(${target} SHARED ${K_SOURCES})
  target_link_libraries(${target} PRIVATE velostra_kernel_contracts ${K_LIBRARIES})
  target_compile_definitions(${target} PRIVATE ${K_DEFINITIONS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${K_NAME})
  if(WIN32)
    # A kernel carries its own runtime: it imports only system DLLs.
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_link_options(${target} PRIVATE -static)
  endif()
  if(K_OUTPUT_DIR)
    # Import libraries too: several kernels share a file name.
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${K_OUTPUT_DIR}
      LIBRARY_OUTPUT_DIRECTORY ${K_OUTPUT_DIR} ARCHIVE_OUTPUT_DIRECTORY ${K_OUTPUT_DIR})
  endif()
endfunction()

# Adds every folder below the calling one that holds a CMakeLists.txt: one group each.
function(velostra_add_subfolders)
  file(GLOB folders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(folder ${folders})
    if(IS_DIRECTORY ${folder} AND EXISTS ${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()
