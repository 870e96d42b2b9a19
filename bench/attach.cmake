# Adds bench/ to a configure whose top-level CMakeLists.txt does not add it itself:
#   cmake -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES=bench/attach.cmake ...
# (bench/run.sh does this for its own build). Runs once the whole tree has been read, when every
# target the benchmark needs exists; a tree that adds bench/ itself is left as it is.
function(korvane_attach_bench)
  if(NOT TARGET korvane-bench)
    include(${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL korvane_attach_bench)
