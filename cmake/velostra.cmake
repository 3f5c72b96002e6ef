# Helpers shared by the folders.

# velostra_platform_source(VAR STEM [OTHER suffix]): the one file of STEM for this build's
# platform, STEM_win32.cpp on Windows and STEM_posix.cpp (or STEM_<suffix>.cpp) elsewhere.
function(velostra_platform_source var stem)
  cmake_parse_arguments(S "" "OTHER" "" ${ARGN})
  if(WIN32)
    set(${var} ${stem}_win32.cpp PARENT_SCOPE)
  elseif(S_OTHER)
    set(${var} ${stem}_${S_OTHER}.cpp PARENT_SCOPE)
  else()
    set(${var} ${stem}_posix.cpp PARENT_SCOPE)
  endif()
endfunction()

# A kernel library under the fixed file name the module looks for: Brennic or Stavrel,
# "Brennic.dll" on Windows and "libBrennic.so" natively. OUTPUT_DIR defaults to bin/. Under
# kernels/, VELOSTRA_SHIPPED_KERNEL_SOURCES adds what every shipped kernel has.
function(velostra_kernel_library target)
  cmake_parse_arguments(K "" "NAME;OUTPUT_DIR" "SOURCES;DEFINITIONS;LIBRARIES" ${ARGN})
  add_library(${target} SHARED ${K_SOURCES} ${VELOSTRA_SHIPPED_KERNEL_SOURCES})
  target_link_libraries(${target} PRIVATE velostra_kernel_contracts ${K_LIBRARIES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/kernels)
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

# Both kernels of one implementation: <prefix>_cuda as Brennic and <prefix>_nvenc as
# Stavrel (each name followed by NAME_SUFFIX, each target by TARGET_SUFFIX). In SOURCES,
# @KIND@ stands for cuda or nvenc: each kernel's entry file (cuda_entry.cpp,
# nvenc_entry.cpp) picks its contract.
function(velostra_kernel_pair prefix)
  cmake_parse_arguments(P "" "OUTPUT_DIR;TARGET_SUFFIX;NAME_SUFFIX"
    "SOURCES;DEFINITIONS;LIBRARIES" ${ARGN})
  foreach(kind cuda nvenc)
    if(kind STREQUAL "cuda")
      set(name Brennic)
    else()
      set(name Stavrel)
    endif()
    string(REPLACE "@KIND@" ${kind} sources "${P_SOURCES}")
    set(output_dir)
    if(P_OUTPUT_DIR)
      set(output_dir OUTPUT_DIR ${P_OUTPUT_DIR})
    endif()
    velostra_kernel_library(${prefix}_${kind}${P_TARGET_SUFFIX} NAME ${name}${P_NAME_SUFFIX} ${output_dir}
      SOURCES ${sources} DEFINITIONS ${P_DEFINITIONS} LIBRARIES ${P_LIBRARIES})
  endforeach()
endfunction()

# Adds every folder below the calling one that holds a CMakeLists.txt: one group each.
# velostra_add_subfolders([EXCEPT name...]) leaves out those the caller adds itself.
function(velostra_add_subfolders)
  cmake_parse_arguments(F "" "" "EXCEPT" ${ARGN})
  file(GLOB folders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(folder ${folders})
    get_filename_component(name ${folder} NAME)
    if(name IN_LIST F_EXCEPT)
      continue()
    endif()
    if(IS_DIRECTORY ${folder} AND EXISTS ${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()
