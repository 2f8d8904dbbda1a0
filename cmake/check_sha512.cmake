# cmake -DFILE=<path> -DSHA512=<hex> -P check_sha512.cmake: fails unless the file has that SHA-512.
file(SHA512 "${FILE}" actual)
if(NOT actual STREQUAL SHA512)
  message(FATAL_ERROR "${FILE} is not the file this build ships (SHA-512 ${actual}, expected ${SHA512})")
endif()
