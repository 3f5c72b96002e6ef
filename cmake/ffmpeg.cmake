# velostra_ffmpeg_prefix(RELEASE OUT): builds a real FFmpeg release for this build's target
# with scripts/ffmpeg.sh (cached by the script: a second configure costs nothing) and sets
# OUT to its prefix (include/, lib/, bin/).
function(velostra_ffmpeg_prefix release out)
  if(CMAKE_CROSSCOMPILING)
    set(target win32)
  else()
    set(target native)
  endif()
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/ffmpeg.sh ${release} ${target}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "scripts/ffmpeg.sh ${release} ${target} failed")
  endif()
  set(${out} ${PROJECT_SOURCE_DIR}/build/ffmpeg/${release}-${target} PARENT_SCOPE)
endfunction()
