// Writing the output file without ever losing an existing one.
#ifndef VELORINTH_OUTPUT_FILE_H
#define VELORINTH_OUTPUT_FILE_H

#include <cstdint>
#include <string>

namespace velorinth {

// Writes data[0, size) to a new temporary file beside `name`, flushes it to the device and
// renames it over `name`. On any failure the temporary file is removed, an existing file of that
// name is left as it was, and false is returned.
bool write_file_replacing(const std::string& name, const uint8_t* data, uint64_t size);

}  // namespace velorinth

#endif  // VELORINTH_OUTPUT_FILE_H
