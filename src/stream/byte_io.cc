/*
 * Forwards descriptor I/O to helpers that must themselves complete short transfers, since nothing
 * here loops.
 */
#include "byte_io.h"

#include "input_file.h"
#include "output_file.h"

namespace velorinth {

int64_t FdSource::read(uint8_t* data, size_t n) { return read_full(fd_, data, n); }

bool FdSink::write(const uint8_t* data, size_t n) { return write_all(fd_, data, n); }

}  // namespace velorinth
