# The stored pictures are PNGs.
target_link_libraries(${t} PRIVATE ZLIB::ZLIB)
