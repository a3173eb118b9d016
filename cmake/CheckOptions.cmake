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
if(CONDENGINE_BUILD_PYTHON AND (CONDENGINE_SANITIZERS OR CONDENGINE_BUILD_FUZZERS))
  condengine_refuse("CONDENGINE_BUILD_PYTHON=ON makes a module that Python cannot load when "
                    "built with CONDENGINE_SANITIZERS or CONDENGINE_BUILD_FUZZERS; set "
                    "-DCONDENGINE_BUILD_PYTHON=OFF")
endif()

# What each part needs from the system, checked here so that a missing
# package names the option that asks for it.
function(condengine_require option package)
  if(${option})
    condengine_refuse("${option}=ON needs ${ARGN} (Debian: ${package}); install it, "
                      "or set -D${option}=OFF")
  endif()
endfunction()

if(CONDENGINE_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    condengine_require(CONDENGINE_BUILD_TESTS libgtest-dev GoogleTest)
  endif()
  find_package(Python3 QUIET COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    condengine_require(CONDENGINE_BUILD_TESTS python3 "a Python 3 interpreter")
  endif()
endif()
if(CONDENGINE_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    condengine_require(CONDENGINE_BUILD_BENCHMARKS libbenchmark-dev "Google Benchmark")
  endif()
endif()
if(CONDENGINE_BUILD_TOOLS OR CONDENGINE_BUILD_BENCHMARKS)
  find_package(PkgConfig QUIET)
  if(NOT PkgConfig_FOUND)
    condengine_require(CONDENGINE_BUILD_TOOLS pkg-config pkg-config)
    condengine_require(CONDENGINE_BUILD_BENCHMARKS pkg-config pkg-config)
  endif()
  if(CONDENGINE_BUILD_TOOLS)
    pkg_check_modules(CONDENGINE_CHECK_HYPERSCAN QUIET libhs)
    if(NOT CONDENGINE_CHECK_HYPERSCAN_FOUND)
      condengine_require(CONDENGINE_BUILD_TOOLS libhyperscan-dev Hyperscan)
    endif()
  endif()
  if(CONDENGINE_BUILD_BENCHMARKS)
    pkg_check_modules(CONDENGINE_CHECK_XAPIAN QUIET xapian-core)
    if(NOT CONDENGINE_CHECK_XAPIAN_FOUND)
      condengine_require(CONDENGINE_BUILD_BENCHMARKS libxapian-dev Xapian)
    endif()
  endif()
endif()
