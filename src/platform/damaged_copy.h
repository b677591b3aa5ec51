// Keeping a settings file that could not be read as written beside itself before it is replaced.
#pragma once

#include <string>

namespace tessel::platform {

// Copies the file at path, as it is now, to "<path>.bad", or to "<path>.bad.2" and on (at most
// 100 names) when an older copy that differs holds the name; an older copy with the same bytes is
// kept as it is and named instead. The copy is created new (never over another file or through a
// link) and reaches the disk with its folder entry before this returns. Returns the copy's path;
// empty when the file cannot be read or no copy could be made, in which case the caller must not
// replace the file.
std::string keep_damaged_copy(const std::string& path);

}  // namespace tessel::platform
