# cmake -DIN=<file> -DOUT=<file.gz> -P gzip.cmake
# As Debian compresses documentation: the highest level, and no name or time
# stamp in the header, so the same input gives the same bytes.
execute_process(COMMAND gzip -9nc "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "cannot compress ${IN}")
endif()
