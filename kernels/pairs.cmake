# The kernel pairs: one entry each, and every place that handles pairs reads them from here:
# the folders kernels/CMakeLists.txt builds and the bridge folders kernels/bridge/ lays out,
# velostra-encode's deploy folders (host/encode), the tests' copies of them (tests/cli),
# minimal_host's folders (examples, tests/examples), the contract suite
# (tests/kernel_contract), the release archive and its licence table (packaging), and
# scripts/ffmpeg-cli.sh's --kernels choices (build/<preset>/deploy/pairs.txt).
#
# velostra_pair(NAME (SOURCE folder | BRIDGE pair) [SHIPS] [DEPLOY] [TESTS test...]
#               [LICENCE text] [LINKS text] [NO_KERNELS_ONLY]
#               [RECOVERS] [CONTRACT_NAME name] [CONTRACT_DRIVER double|wow64-double]
#               [CONTRACT_LABELS label...])
#   SOURCE     built from kernels/<folder>/ as the targets NAME_cuda and NAME_nvenc
#   BRIDGE     kernels/NAME/ is the 32-bit bridge pair, its x86_64 helper and, in x64/, the
#              x86_64 build of the SOURCE pair named (where the build makes the 64-bit side)
#   SHIPS      in the release archive as kernels/NAME/, under LICENCE (the licence column of
#              LICENCES.md; a bridge's x64/ takes its pair's) with LINKS (what it links);
#              neither text may hold a semicolon, where CMake splits a list
#   DEPLOY     velostra-encode's folder deploy/NAME/, and a choice of scripts/ffmpeg-cli.sh
#   TESTS      cli: tests/cli's deploy folder; examples: minimal_host's folder and its test;
#              contract: a row of the contract suite, its tests named CONTRACT_NAME (default
#              NAME).KernelContract..., RECOVERS where a refused handle takes good parameters
#              after, on the NVIDIA driver double of CONTRACT_DRIVER's kind
#   NO_KERNELS_ONLY  not in the x86_64 kernels-only build
function(velostra_pair name)
  cmake_parse_arguments(P "SHIPS;DEPLOY;RECOVERS;NO_KERNELS_ONLY"
    "SOURCE;BRIDGE;LICENCE;LINKS;CONTRACT_NAME;CONTRACT_DRIVER" "TESTS;CONTRACT_LABELS" ${ARGN})
  if(P_UNPARSED_ARGUMENTS OR (P_SOURCE AND P_BRIDGE) OR NOT (P_SOURCE OR P_BRIDGE))
    message(FATAL_ERROR "velostra_pair(${name}): one of SOURCE or BRIDGE, and only known options: ${P_UNPARSED_ARGUMENTS}")
  endif()
  if(P_SHIPS AND NOT (P_LICENCE AND (P_LINKS OR P_BRIDGE)))
    message(FATAL_ERROR "velostra_pair(${name}) ships: it needs a LICENCE and LINKS")
  endif()
  if(NOT P_CONTRACT_NAME)
    set(P_CONTRACT_NAME ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY VELOSTRA_PAIRS ${name})
  foreach(field SOURCE BRIDGE SHIPS DEPLOY RECOVERS NO_KERNELS_ONLY LICENCE LINKS CONTRACT_NAME CONTRACT_DRIVER
      TESTS CONTRACT_LABELS)
    set_property(GLOBAL PROPERTY VELOSTRA_PAIR_${name}_${field} "${P_${field}}")
  endforeach()
endfunction()

# velostra_pair_get(NAME FIELD OUT): one field of a pair's entry (a flag is TRUE or FALSE).
function(velostra_pair_get name field out)
  get_property(value GLOBAL PROPERTY VELOSTRA_PAIR_${name}_${field})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# velostra_pairs(OUT [SOURCE | BRIDGE] [SHIPS] [DEPLOY] [TEST test]): the pairs' names in
# the list's order, those of one kind, with the flags given, or that get the test.
function(velostra_pairs out)
  cmake_parse_arguments(Q "SOURCE;BRIDGE;SHIPS;DEPLOY" "TEST" "" ${ARGN})
  get_property(all GLOBAL PROPERTY VELOSTRA_PAIRS)
  set(chosen "")
  foreach(name ${all})
    set(keep TRUE)
    foreach(field SOURCE BRIDGE SHIPS DEPLOY)
      velostra_pair_get(${name} ${field} value)
      if(Q_${field} AND NOT value)
        set(keep FALSE)
      endif()
    endforeach()
    velostra_pair_get(${name} TESTS tests)
    if(Q_TEST AND NOT Q_TEST IN_LIST tests)
      set(keep FALSE)
    endif()
    if(keep)
      list(APPEND chosen ${name})
    endif()
  endforeach()
  set(${out} ${chosen} PARENT_SCOPE)
endfunction()

set(mit "MIT: `LICENSE`")

velostra_pair(lossless SOURCE lossless SHIPS DEPLOY TESTS cli examples contract RECOVERS
  LICENCE "${mit}" LINKS "only the runtimes below")
velostra_pair(x264 SOURCE x264 SHIPS DEPLOY TESTS cli examples contract RECOVERS NO_KERNELS_ONLY
  # The x264 pair's contract tests leave the real-FFmpeg tiers, which test libavcodec, not
  # the kernels.
  CONTRACT_LABELS x264
  LICENCE "GNU GPL version 2 or later, as x264 is: `licences/x264-COPYING.txt`"
  LINKS "x264 0.164 (Debian's source), statically. Whoever ships these two files ships GPL code and must offer x264's source. Velostra's own part of them stays MIT.")
velostra_pair(nvidia SOURCE nvidia SHIPS DEPLOY TESTS cli contract RECOVERS CONTRACT_DRIVER double
  LICENCE "${mit}"
  LINKS "nothing of NVIDIA's: built on NVIDIA's `nvEncodeAPI.h` (API 11.1, from Debian's libffmpeg-nvenc-dev), MIT, the header's notice: `licences/nvEncodeAPI-MIT.txt`. The driver's own DLLs are loaded at run time")
# Media Foundation's encoder MFTs (every GPU vendor's, and Windows' own); Windows only.
velostra_pair(mf SOURCE mf SHIPS DEPLOY TESTS contract RECOVERS CONTRACT_DRIVER mf-double
  LICENCE "${mit}"
  LINKS "nothing of Microsoft's but the GUIDs of mingw-w64's `libmfuuid` and `libstrmiids` (the runtime's terms, below). `mfplat.dll` and the encoder MFTs are loaded at run time")
# The bridge itself, in-process over the lossless pair in a helper of its own: tested, never
# shipped. Its folder also lays out the BRIDGE pairs below.
velostra_pair(bridge SOURCE bridge TESTS contract RECOVERS)
# The bridge before the 64-bit NVIDIA pair, tested across WoW64 on the 64-bit double.
velostra_pair(nvidia-x64 BRIDGE nvidia SHIPS DEPLOY TESTS contract RECOVERS CONTRACT_NAME nvenc-bridge
  CONTRACT_DRIVER wow64-double LICENCE "${mit}")
# The bridge before the 64-bit Media Foundation pair, on the x86_64 MFT double registered in
# the WoW64 prefix's 64-bit view.
velostra_pair(mf-x64 BRIDGE mf SHIPS DEPLOY TESTS contract RECOVERS CONTRACT_DRIVER wow64-mf-double
  LICENCE "${mit}")
# For the bridge's own tests and benchmark across WoW64: the bridge before the 64-bit
# lossless pair.
velostra_pair(bridge-wow64 BRIDGE lossless)
