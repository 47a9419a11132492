# CMake generated Testfile for 
# Source directory: /work/main/tests/relay
# Build directory: /work/main/build/windows/tests/relay
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
