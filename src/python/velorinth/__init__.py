"""Velorinth compression for Python.

    import velorinth
    stream = velorinth.compress(data)              # marked: sizes and checksums in a trailer
    assert velorinth.decompress(stream) == data
    with velorinth.open("big.vlz", "wb") as f:     # chunked (64 MiB), with a chunk index
        f.write(data)
    with velorinth.open("big.vlz") as f:           # seek decodes only the chunks it needs
        f.seek(7_000_000)
        part = f.read(1_000_000)

The streams are those of the library's C interface (velorinth.h) and of the programs Velorinth
and vlz, which read each other's. The work runs with the GIL released, on the library's threads.
Bad data raises a velorinth.Error that is a ValueError (DamagedError, TruncatedError); a failure
to read raises a velorinth.Error that is an OSError (ReadError).
"""

import builtins
import io
import os

from . import _velorinth as _c

__all__ = ["compress", "decompress", "open", "VelorinthFile", "Error", "DataError",
           "DamagedError", "TruncatedError", "ReadError", "LEVEL_DEFAULT", "LEVEL_EXACT",
           "LEVEL_MAX", "DEFAULT_CHUNK_SIZE"]

__version__ = _c.version_string()

LEVEL_DEFAULT = None
LEVEL_EXACT = 0
LEVEL_MAX = _c.LEVEL_MAX
# The chunk size of files written by velorinth.open, as vlz writes them.
DEFAULT_CHUNK_SIZE = 64 << 20

_PIECE = 1 << 20   # bytes read from a file, and output taken, per call of a stream


class Error(Exception):
    """Every error of the module; .status is the C interface's status code."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


class DataError(Error, ValueError):
    """The data is not what the call needs: a damaged or cut stream, an input too large."""


class DamagedError(DataError):
    """A stream no encoder writes, or whose trailer or checksums do not match its bytes."""


class TruncatedError(DataError):
    """A marked stream that ends before its trailer."""


class ReadError(Error, OSError):
    """Reading the stream failed."""


def _check(status):
    if status >= 0:
        return
    name = _c.error_name(status)
    if status == _c.ERROR_DAMAGED:
        raise DamagedError(name, status)
    if status == _c.ERROR_TRUNCATED:
        raise TruncatedError(name, status)
    if status == _c.ERROR_READ:
        raise ReadError(name, status)
    if status == _c.ERROR_NO_MEMORY:
        raise MemoryError(name)
    raise DataError(name, status)


def _level(level):
    if level is None:
        return _c.LEVEL_DEFAULT
    if not isinstance(level, int) or not 0 <= level <= _c.LEVEL_MAX:
        raise ValueError("level must be None or 0 to %d" % _c.LEVEL_MAX)
    return level


def _chunk(chunk_size):
    if chunk_size is None:
        return 0
    if not isinstance(chunk_size, int) or chunk_size < 1:
        raise ValueError("chunk_size must be None or a positive number of bytes")
    return chunk_size


def compress(data, level=None, check=True, chunk_size=None, threads=0):
    """The stream of `data` (bytes or any buffer) at `level` (None: the default; 0: the exact
    stream of the program Velorinth; 1 fastest to LEVEL_MAX smallest). check=True writes the
    marked stream, whose trailer carries the sizes and checksums; check=False the bare tokens.
    chunk_size: a chunked stream of chunks of that many bytes, with an index (needs check).
    threads: 0 for all the CPUs allowed."""
    chunk = _chunk(chunk_size)
    if chunk and not check:
        raise ValueError("a chunked stream has a trailer: chunk_size needs check=True")
    status, out = _c.compress(data, _level(level), _c.MARKED if check else _c.BARE, chunk,
                              threads)
    _check(status)
    return out


def decompress(data, threads=0):
    """The bytes the stream `data` decodes to, checked: DamagedError or TruncatedError when the
    stream is not whole and sound."""
    status, size = _c.decoded_size(data)
    if status != _c.OK:
        # No trailer to tell the size: no token decodes to more than 8 bytes per stream byte.
        size = 8 * len(memoryview(data).cast("B")) + 16
    status, out = _c.decompress(data, size, threads)
    _check(status)
    return out


def open(path, mode="rb", level=None, chunk_size=None, threads=0):
    """A VelorinthFile on `path`: mode 'rb' reads a stream (any form; a chunked one by its
    index), 'wb' or 'xb' writes one (chunked by chunk_size, DEFAULT_CHUNK_SIZE when None)."""
    return VelorinthFile(path, mode, level=level, chunk_size=chunk_size, threads=threads)


class VelorinthFile(io.BufferedIOBase):
    """A Velorinth stream in a file as a binary file object of its decoded bytes.

    Reading a chunked stream (what velorinth.open and vlz write by default) goes through its
    chunk index: seek and tell are free, and a read decodes only the chunks that hold its bytes,
    on threads. Any other stream is decoded in order; a seek backwards starts it over. A seek
    past the end is allowed; reads there give b"". Writing compresses as the bytes come, in
    bounded memory, and close() writes the trailer."""

    def __init__(self, path, mode="rb", level=None, chunk_size=None, threads=0):
        super().__init__()
        self._threads = threads
        self._index = None
        self._dstream = None
        self._cstream = None
        self._file = None
        self._pos = 0
        self._known_size = None
        if mode in ("r", "rb"):
            self._mode = "r"
            self._file = builtins.open(path, "rb")
            status, index = _c.open_index(os.fspath(path))
            if status == _c.OK:
                self._index = index
                self._size = index.decoded_size()
            elif status == _c.ERROR_NO_INDEX or status == _c.ERROR_DAMAGED:
                self._restart()  # decoded in order, which says whether it is damaged
            else:
                self._file.close()
                _check(status)
        elif mode in ("w", "wb", "x", "xb"):
            self._mode = "w"
            chunk = DEFAULT_CHUNK_SIZE if chunk_size is None else _chunk(chunk_size)
            self._cstream = _c.CStream(_level(level), _c.MARKED, chunk, threads)
            self._file = builtins.open(path, "xb" if mode.startswith("x") else "wb")
        else:
            raise ValueError("mode must be 'rb', 'wb' or 'xb', not %r" % (mode,))

    # -- io.BufferedIOBase

    def readable(self):
        return self._mode == "r" and not self.closed

    def writable(self):
        return self._mode == "w" and not self.closed

    def seekable(self):
        return self._mode == "r" and not self.closed

    def tell(self):
        self._check_open()
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_open()
        if self._mode != "r":
            raise io.UnsupportedOperation("seek on a file open for writing")
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            target = self._decoded_size() + offset
        else:
            raise ValueError("whence must be SEEK_SET, SEEK_CUR or SEEK_END")
        if target < 0:
            raise ValueError("negative seek position %d" % target)
        if self._index is None:
            if target < self._pos:
                self._restart()
            while self._pos < target and self._fill(min(target - self._pos, _PIECE)):
                self._take(min(target - self._pos, len(self._buffer)))
            # A target past the end stays the position; reads there give nothing.
        self._pos = target
        return self._pos

    def read(self, size=-1):
        self._check_readable()
        if size is None or size < 0:
            if self._index is not None:
                size = max(0, self._size - self._pos)
            else:
                parts = []
                while self._fill(_PIECE):
                    parts.append(self._take(len(self._buffer)))
                return b"".join(parts)
        if self._index is not None:
            if size == 0 or self._pos >= self._size:
                return b""
            status, out = self._index.read(self._pos, min(size, self._size - self._pos),
                                           self._threads)
            _check(status)
            self._pos += len(out)
            return out
        self._fill(size)
        return self._take(min(size, len(self._buffer)))

    def read1(self, size=-1):
        return self.read(size)

    def readinto(self, b):
        self._check_readable()
        view = memoryview(b).cast("B")
        if self._index is not None:
            return self._read_index(view)
        data = self.read(len(view))
        view[:len(data)] = data
        return len(data)

    def readinto1(self, b):
        return self.readinto(b)

    def write(self, b):
        self._check_open()
        if self._mode != "w":
            raise io.UnsupportedOperation("write on a file open for reading")
        view = memoryview(b).cast("B")
        at = 0
        while at < len(view):
            status, used, out = self._cstream.write(view[at:], _PIECE)
            _check(status)
            self._file.write(out)
            at += used
        self._pos += len(view)
        return len(view)

    def close(self):
        if self.closed:
            return
        try:
            if self._cstream is not None:
                status = _c.MORE
                while status == _c.MORE:
                    status, out = self._cstream.finish(_PIECE)
                    _check(status)
                    self._file.write(out)
        finally:
            for part in (self._cstream, self._dstream, self._index):
                if part is not None:
                    part.close()
            self._cstream = self._dstream = self._index = None
            if self._file is not None:
                self._file.close()
            super().close()

    # -- in-order reading

    def _restart(self):
        if self._dstream is not None:
            self._dstream.close()
        self._file.seek(0)
        self._dstream = _c.DStream()
        self._buffer = bytearray()
        self._ended = False
        self._pos = 0

    def _fill(self, size):
        """Decodes until `size` bytes wait in the buffer or the stream ends; true when some do."""
        while len(self._buffer) < size and not self._ended:
            piece = self._file.read(_PIECE)
            if piece:
                at = 0
                while at < len(piece):
                    status, used, out = self._dstream.write(memoryview(piece)[at:], 4 * _PIECE)
                    _check(status)
                    self._buffer += out
                    at += used
            else:
                status = _c.MORE
                while status == _c.MORE:
                    status, out = self._dstream.finish(4 * _PIECE)
                    _check(status)
                    self._buffer += out
                self._ended = True
        return len(self._buffer) > 0

    def _take(self, n):
        out = bytes(self._buffer[:n])
        del self._buffer[:n]
        self._pos += n
        return out

    def _decoded_size(self):
        if self._index is not None:
            return self._size
        if self._known_size is None:  # decoded once to its end, then back to where it was
            here = self._pos
            self._restart()
            while self._fill(_PIECE):
                self._take(len(self._buffer))
            self._known_size = self._pos
            self.seek(here)
        return self._known_size

    # -- reading by the index

    def _read_index(self, view):
        if len(view) == 0 or self._pos >= self._size:
            return 0
        status, n = self._index.readinto(self._pos, view, self._threads)
        _check(status)
        self._pos += n
        return n

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_readable(self):
        self._check_open()
        if self._mode != "r":
            raise io.UnsupportedOperation("read on a file open for writing")

    @property
    def chunks_decoded(self):
        """Chunks decoded so far through the index (0 for a stream read in order)."""
        return self._index.chunks_decoded() if self._index is not None else 0
