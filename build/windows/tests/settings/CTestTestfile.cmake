# CMake generated Testfile for 
# Source directory: /work/main/tests/settings
# Build directory: /work/main/build/windows/tests/settings
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
