# CMake generated Testfile for 
# Source directory: /work/main/tests/platform
# Build directory: /work/main/build/native/tests/platform
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[platform]=] "/work/main/build/native/tests/platform/test_platform")
set_tests_properties([=[platform]=] PROPERTIES  TIMEOUT "900" _BACKTRACE_TRIPLES "/work/main/tests/CMakeLists.txt;32;add_test;/work/main/tests/platform/CMakeLists.txt;1;prn_test_suite;/work/main/tests/platform/CMakeLists.txt;0;")
