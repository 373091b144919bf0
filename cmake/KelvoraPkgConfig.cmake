# Writes a package's .pc file at install time, when the prefix is known
# (cmake --install --prefix may change it): prefix= names the prefix, plain,
# so the paths and the run path pkg-config hands on hold no "../" or "//".
# Called from the install rules with KELVORA_PC_FILE set (the file to write;
# a configured copy of Kelvorapack.pc.in is beside it, named .pc.in).
cmake_path(SET KELVORA_PC_PREFIX NORMALIZE "${CMAKE_INSTALL_PREFIX}")
# A relative prefix was installed into relative to the working folder.
if(NOT IS_ABSOLUTE "${KELVORA_PC_PREFIX}")
  cmake_path(ABSOLUTE_PATH KELVORA_PC_PREFIX BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
endif()
if(NOT KELVORA_PC_PREFIX STREQUAL "/")
  string(REGEX REPLACE "/+$" "" KELVORA_PC_PREFIX "${KELVORA_PC_PREFIX}")
endif()
configure_file("${KELVORA_PC_FILE}.in" "${KELVORA_PC_FILE}" @ONLY)
