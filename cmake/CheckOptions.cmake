# Stops at configure time, naming the option to change, for the option
# combinations that cannot build.
function(condengine_refuse message)
  message(FATAL_ERROR "CondEngine: ${message}")
endfunction()

if(CONDENGINE_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  condengine_refuse("CONDENGINE_BUILD_FUZZERS=ON needs clang (libFuzzer): configure with "
                    "-DCMAKE_CXX_COMPILER=clang++, or set -DCONDENGINE_BUILD_FUZZERS=OFF")
endif()
if(CONDENGINE_BUILD_BENCHMARKS AND NOT CONDENGINE_BUILD_DEMO)
  condengine_refuse("CONDENGINE_BUILD_BENCHMARKS=ON measures the demonstration's word test "
                    "and needs CONDENGINE_BUILD_DEMO=ON; set one of them accordingly")
endif()
if(CONDENGINE_BUILD_PYTHON AND CONDENGINE_SANITIZERS)
  condengine_refuse("CONDENGINE_BUILD_PYTHON=ON cannot be loaded by Python when built with "
                    "CONDENGINE_SANITIZERS; set -DCONDENGINE_BUILD_PYTHON=OFF")
endif()
