# Real FFmpeg trees: where scripts/ffmpeg.sh installs them, building one, and importing one.

# This build's target, as scripts/ffmpeg.sh names it.
if(CMAKE_CROSSCOMPILING)
  set(VELOSTRA_FFMPEG_TARGET win32)
else()
  set(VELOSTRA_FFMPEG_TARGET native)
endif()

# velostra_ffmpeg_prefix_path(RELEASE OUT): the prefix scripts/ffmpeg.sh installs a release
# into for this build's target, built or not.
function(velostra_ffmpeg_prefix_path release out)
  set(${out} ${PROJECT_SOURCE_DIR}/build/ffmpeg/${release}-${VELOSTRA_FFMPEG_TARGET} PARENT_SCOPE)
endfunction()

# velostra_ffmpeg_prefix(RELEASE OUT): builds a real FFmpeg release for this build's target
# with scripts/ffmpeg.sh (cached by the script: a second configure costs nothing) and sets
# OUT to its prefix (include/, lib/, bin/).
function(velostra_ffmpeg_prefix release out)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/ffmpeg.sh ${release} ${VELOSTRA_FFMPEG_TARGET}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "scripts/ffmpeg.sh ${release} ${VELOSTRA_FFMPEG_TARGET} failed")
  endif()
  velostra_ffmpeg_prefix_path(${release} prefix)
  set(${out} ${prefix} PARENT_SCOPE)
endfunction()

# velostra_ffmpeg_import(ROOT NAME RUNTIME_OUT): the FFmpeg tree at ROOT (include/, lib/,
# bin/) as INTERFACE targets: NAME links libavcodec and libavutil, and NAME_format, where the
# tree has libavformat, links it too. RUNTIME_OUT: the tree's shared libraries that a program
# built on them needs beside it.
function(velostra_ffmpeg_import root name runtime_out)
  # The prefix is a host path: a cross toolchain's find root must not move it under its
  # sysroot.
  set(find_in NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
  foreach(lib avcodec:53 avutil:51 avformat:53)
    string(REPLACE ":" ";" lib ${lib})
    list(GET lib 0 short)
    list(GET lib 1 major)
    find_library(path_${short} NAMES ${short}-${major} ${short} PATHS ${root}/lib ${root}/bin ${find_in})
  endforeach()
  find_path(include libavcodec/avcodec.h PATHS ${root}/include ${find_in})
  if(NOT path_avcodec OR NOT path_avutil OR NOT include)
    message(FATAL_ERROR "${root} holds no libavcodec 53 and libavutil 51 (include/, lib/)")
  endif()
  add_library(${name} INTERFACE)
  target_include_directories(${name} SYSTEM INTERFACE ${include})
  target_link_libraries(${name} INTERFACE ${path_avcodec} ${path_avutil})
  if(path_avformat)
    add_library(${name}_format INTERFACE)
    target_link_libraries(${name}_format INTERFACE ${path_avformat} ${name})
  endif()
  if(WIN32)
    file(GLOB runtime ${root}/bin/av*-5[0-9].dll)
  else()
    file(GLOB runtime ${root}/lib/libav*.so.5[0-9])
  endif()
  set(${runtime_out} ${runtime} PARENT_SCOPE)
endfunction()
