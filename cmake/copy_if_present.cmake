# cmake -DSRC=<file> -DDST=<folder> -P copy_if_present.cmake: copies the file
# into the folder when it exists (and differs); does nothing otherwise.
if(EXISTS "${SRC}")
  file(COPY "${SRC}" DESTINATION "${DST}")
endif()
