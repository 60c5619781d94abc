"""The Python package velorinth, as installed (scripts/consumer.sh) or from the build tree
(ctest): PYTHONPATH names the directory that holds it. With VELORINTH_EXPECT_PACKAGE_DIR set,
the package must be imported from there."""

import io
import os
import random
import sys
import threading

import pytest

import velorinth
from velorinth import _velorinth as _c


def test_imported_from_the_expected_place():
    expected = os.environ.get("VELORINTH_EXPECT_PACKAGE_DIR")
    if expected is None:
        pytest.skip("no expected place given")
    assert os.path.dirname(os.path.abspath(velorinth.__file__)) == os.path.abspath(expected)


def text(size, seed=1):
    words = [b"velvet ", b"orbit ", b"tollemar ", b"vane ", b"\n", b"quartz ", b"42 "]
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


INPUTS = {
    "empty": b"",
    "one byte": b"x",
    "17 bytes": bytes(range(17)),
    "text": text(300_000),
    "zeros": bytes(100_000),
    "random": random.Random(5).randbytes(50_000),
}


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("level", [None, 0, 1, 5, velorinth.LEVEL_MAX])
@pytest.mark.parametrize("form", [dict(), dict(check=False), dict(chunk_size=65536)])
def test_round_trip(name, level, form):
    data = INPUTS[name]
    stream = velorinth.compress(data, level=level, **form)
    assert velorinth.decompress(stream) == data
    # Any buffer will do, both ways.
    assert velorinth.decompress(memoryview(bytearray(stream))) == data


def test_level_zero_is_the_exact_stream_for_any_thread_count():
    data = INPUTS["text"]
    assert velorinth.compress(data, level=0, threads=1) == velorinth.compress(data, level=0,
                                                                                threads=3)


def test_arguments():
    with pytest.raises(ValueError):
        velorinth.compress(b"abc", level=11)
    with pytest.raises(ValueError):
        velorinth.compress(b"abc", chunk_size=0)
    with pytest.raises(ValueError):
        velorinth.compress(b"abc", check=False, chunk_size=4096)
    with pytest.raises(ValueError):
        velorinth.open("x", "ab")


def test_cut_and_damaged_streams_raise_value_errors():
    data = INPUTS["text"]
    for form in (dict(), dict(chunk_size=65536)):
        stream = velorinth.compress(data, **form)
        for cut in (9, len(stream) // 2, len(stream) - 1):
            with pytest.raises(velorinth.TruncatedError) as e:
                velorinth.decompress(stream[:cut])
            assert isinstance(e.value, ValueError) and isinstance(e.value, velorinth.Error)
            assert e.value.status == _c.ERROR_TRUNCATED
        damaged = bytearray(stream)
        damaged[len(stream) // 3] ^= 0x10
        with pytest.raises(velorinth.DamagedError) as e:
            velorinth.decompress(damaged)
        assert isinstance(e.value, velorinth.DataError) and isinstance(e.value, ValueError)
    with pytest.raises(velorinth.DamagedError):
        velorinth.decompress(bytes(64))


def test_a_buffer_too_small():
    stream = velorinth.compress(INPUTS["text"])
    status, out = _c.decompress(stream, len(INPUTS["text"]) - 1, 0)
    assert status == _c.ERROR_DST_TOO_SMALL and out is None
    with pytest.raises(velorinth.DataError, match="too small"):
        velorinth._check(status)


@pytest.mark.parametrize("piece", [1, 1000, 65536, 1 << 20])
def test_file_written_and_read_in_pieces(tmp_path, piece):
    data = INPUTS["text"][:40_000] if piece == 1 else text(2_500_000, seed=piece)
    path = tmp_path / "f.vlz"
    with velorinth.open(path, "wb", chunk_size=100_000) as f:
        for at in range(0, len(data), piece):
            assert f.write(data[at:at + piece]) == len(data[at:at + piece])
        assert f.tell() == len(data)
    assert velorinth.decompress(path.read_bytes()) == data
    with velorinth.open(path) as f:
        assert isinstance(f, io.BufferedIOBase)
        got = bytearray()
        while True:
            part = f.read(piece)
            if not part:
                break
            got += part
        assert got == data
    # A stream without an index is read in order, in the same pieces.
    path.write_bytes(velorinth.compress(data, check=False))
    with velorinth.open(path, "rb") as f:
        buffer = bytearray(piece)
        got = bytearray()
        while (n := f.readinto(buffer)) > 0:
            got += buffer[:n]
        assert got == data


@pytest.fixture
def chunked(tmp_path):
    data = text(1_000_000, seed=9)
    path = tmp_path / "chunked.vlz"
    with velorinth.open(path, "wb", chunk_size=65536) as f:
        f.write(data)
    return path, data


@pytest.mark.parametrize("offset,size,chunks", [
    (0, 1, 1), (65535, 1, 1), (65535, 2, 2), (65536, 65536, 1), (65535, 65538, 3),
    (100, 300_000, 5), (999_990, 100, 1), (983_039, 16_961, 2),
])
def test_random_access_decodes_only_the_chunks_needed(chunked, offset, size, chunks):
    path, data = chunked
    with velorinth.open(path) as f:
        assert f.seek(offset) == offset and f.tell() == offset
        assert f.read(size) == data[offset:offset + size]
        assert f.chunks_decoded == chunks
        assert f.tell() == min(offset + size, len(data))
        # Back again, relative to the current place.
        f.seek(-min(offset + size, len(data)), io.SEEK_CUR)
        assert f.read(10) == data[:10]


def test_seek_past_the_end(chunked):
    path, data = chunked
    for stream in ("chunked", "bare"):
        if stream == "bare":
            path.write_bytes(velorinth.compress(data, check=False))
        with velorinth.open(path) as f:
            assert f.seek(len(data) + 1000) == len(data) + 1000
            assert f.read(10) == b"" and f.read() == b""
            assert f.tell() == len(data) + 1000
            assert f.seek(-5, io.SEEK_END) == len(data) - 5
            assert f.read() == data[-5:]
            with pytest.raises(ValueError):
                f.seek(-1)


def test_read_errors_are_os_errors(chunked):
    path, data = chunked
    with velorinth.open(path) as f:
        # The file loses its last chunks after the index was read.
        os.truncate(path, os.path.getsize(path) // 2)
        f.seek(len(data) - 10)
        with pytest.raises(velorinth.ReadError) as e:
            f.read(10)
        assert isinstance(e.value, OSError) and isinstance(e.value, velorinth.Error)
    with pytest.raises(FileNotFoundError):
        velorinth.open(path.parent / "missing.vlz")


def test_a_damaged_chunk_is_found_by_the_read_that_needs_it(chunked):
    path, data = chunked
    stream = bytearray(path.read_bytes())
    stream[8 + 100] ^= 0x20  # in the first chunk's tokens
    path.write_bytes(stream)
    with velorinth.open(path) as f:
        f.seek(500_000)
        assert f.read(1000) == data[500_000:501_000]
        f.seek(0)
        with pytest.raises(velorinth.DamagedError):
            f.read(10)


def test_closed_file():
    f = velorinth.VelorinthFile(os.devnull, "wb")
    f.close()
    f.close()
    with pytest.raises(ValueError):
        f.write(b"x")


def test_compression_runs_with_the_gil_released():
    # With a switch interval far longer than the work, a thread that holds the GIL keeps it
    # until it lets it go; so the main thread runs while the workers are inside compress()
    # only if compress() releases the GIL. Each worker says it is about to compress and then
    # holds the GIL until compress() lets it go; the main thread then looks at what is done.
    data = text(8_000_000, seed=3)
    expected = velorinth.compress(data, level=0, threads=1)
    done, results = [], {}
    about_to_start = [threading.Event(), threading.Event()]

    def work(k):
        about_to_start[k].set()
        results[k] = velorinth.compress(data, level=0, threads=1)
        done.append(k)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        workers = [threading.Thread(target=work, args=(k,)) for k in range(2)]
        for k, w in enumerate(workers):
            w.start()
            about_to_start[k].wait()
        seen_done = list(done)  # the main thread has the GIL back: both are inside compress()
        for w in workers:
            w.join()
    finally:
        sys.setswitchinterval(old)
    assert seen_done == []
    assert results[0] == expected and results[1] == expected


def test_version():
    assert velorinth.__version__ == _c.version_string()
    assert velorinth.__version__.count(".") == 2
