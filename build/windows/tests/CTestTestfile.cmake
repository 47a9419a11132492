# CMake generated Testfile for 
# Source directory: /work/main/tests
# Build directory: /work/main/build/windows/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("../googletest")
subdirs("devmode")
subdirs("platform")
subdirs("relay")
subdirs("settings")
