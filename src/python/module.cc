// velorinth._velorinth: the C interface (velorinth.h) for the Python package velorinth, whose
// __init__.py holds the public functions, the file object and the exceptions. Every call into
// the library runs with the GIL released; the functions here return a status code beside their
// result, and the package raises the exception that fits it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <utility>

#include "velorinth.h"

namespace py = pybind11;

namespace {

// The bytes of any object with the buffer protocol, held while the GIL is released.
struct InBuffer {
  explicit InBuffer(const py::buffer& b) : info(b.request()) {
    if (!PyBuffer_IsContiguous(&view(), 'C')) throw py::value_error("a contiguous buffer needed");
  }
  const void* data() const { return info.ptr; }
  size_t size() const { return static_cast<size_t>(info.size * info.itemsize); }
  Py_buffer& view() { return *info.view(); }
  py::buffer_info info;
};

// A bytes object of `capacity` bytes to fill, shrunk to what was written.
class OutBytes {
 public:
  explicit OutBytes(size_t capacity)
      : obj_(py::reinterpret_steal<py::object>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)))) {
    if (!obj_) throw py::error_already_set();
  }
  char* data() { return PyBytes_AS_STRING(obj_.ptr()); }
  py::bytes take(size_t size) {
    PyObject* p = obj_.release().ptr();
    if (_PyBytes_Resize(&p, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(p);
  }

 private:
  py::object obj_;
};

py::tuple compress(const py::buffer& data, int level, int flags, size_t chunk_size,
                   unsigned threads) {
  InBuffer in(data);
  const size_t bound = velorinth_compress_bound(in.size(), chunk_size);
  if (bound == 0) return py::make_tuple(VELORINTH_ERROR_ARGUMENT, py::none());
  OutBytes out(bound);
  size_t n = 0;
  int status;
  {
    py::gil_scoped_release released;
    status = velorinth_compress(in.data(), in.size(), out.data(), bound, &n, level, flags,
                                chunk_size, threads);
  }
  if (status != VELORINTH_OK) return py::make_tuple(status, py::none());
  return py::make_tuple(status, out.take(n));
}

// The decoded size from the trailer, or the status that says why there is none.
py::tuple decoded_size(const py::buffer& data) {
  InBuffer in(data);
  size_t size = 0;
  const int status = velorinth_decoded_size(in.data(), in.size(), &size);
  return py::make_tuple(status, size);
}

py::tuple decompress(const py::buffer& data, size_t capacity, unsigned threads) {
  InBuffer in(data);
  OutBytes out(capacity);
  size_t n = 0;
  int status;
  {
    py::gil_scoped_release released;
    status = velorinth_decompress(in.data(), in.size(), out.data(), capacity, &n, threads);
  }
  if (status != VELORINTH_OK) return py::make_tuple(status, py::none());
  return py::make_tuple(status, out.take(n));
}

// A streaming context of either kind: write(piece, room) and finish(room) give
// (status, bytes taken, output).
template <typename Context, void (*kFree)(Context*),
          int (*kWrite)(Context*, const void*, size_t, size_t*, void*, size_t, size_t*),
          int (*kFinish)(Context*, void*, size_t, size_t*)>
class Stream {
 public:
  explicit Stream(Context* c) : c_(c) {
    if (c_ == nullptr) throw std::bad_alloc();
  }
  ~Stream() { close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  py::tuple write(const py::buffer& data, size_t room) {
    InBuffer in(data);
    OutBytes out(room);
    size_t used = 0, produced = 0;
    int status;
    {
      py::gil_scoped_release released;
      status = kWrite(live(), in.data(), in.size(), &used, out.data(), room, &produced);
    }
    return py::make_tuple(status, used, out.take(produced));
  }
  py::tuple finish(size_t room) {
    OutBytes out(room);
    size_t produced = 0;
    int status;
    {
      py::gil_scoped_release released;
      status = kFinish(live(), out.data(), room, &produced);
    }
    return py::make_tuple(status, out.take(produced));
  }
  void close() {
    if (c_ != nullptr) {
      Context* c = std::exchange(c_, nullptr);
      py::gil_scoped_release released;  // the worker may still be ending its work
      kFree(c);
    }
  }

 private:
  Context* live() const {
    if (c_ == nullptr) throw py::value_error("the stream is closed");
    return c_;
  }
  Context* c_;
};

using CStream =
    Stream<velorinth_cstream, velorinth_cstream_free, velorinth_cstream_write, velorinth_cstream_finish>;
using DStream =
    Stream<velorinth_dstream, velorinth_dstream_free, velorinth_dstream_write, velorinth_dstream_finish>;

// The chunk index of a chunked file.
class Index {
 public:
  explicit Index(velorinth_index* index) : index_(index) {}
  ~Index() { close(); }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  size_t decoded_size() const { return velorinth_index_decoded_size(live()); }
  size_t chunk_count() const { return velorinth_index_chunk_count(live()); }
  size_t chunks_decoded() const { return velorinth_index_chunks_decoded(live()); }
  py::tuple chunk_range(size_t chunk) const {
    size_t offset = 0, size = 0;
    const int status = velorinth_index_chunk_range(live(), chunk, &offset, &size);
    return py::make_tuple(status, offset, size);
  }
  // (status, bytes written into the writable buffer `into`, from decoded byte `offset`).
  py::tuple readinto(size_t offset, const py::buffer& into, unsigned threads) {
    py::buffer_info info = into.request(true);
    const size_t size = static_cast<size_t>(info.size * info.itemsize);
    size_t produced = 0;
    int status;
    {
      py::gil_scoped_release released;
      status = velorinth_index_read(live(), offset, info.ptr, size, &produced, threads);
    }
    return py::make_tuple(status, produced);
  }
  // (status, bytes) of up to `size` decoded bytes from `offset`, into a bytes object of its own.
  py::tuple read(size_t offset, size_t size, unsigned threads) {
    OutBytes out(size);
    size_t produced = 0;
    int status;
    {
      py::gil_scoped_release released;
      status = velorinth_index_read(live(), offset, out.data(), size, &produced, threads);
    }
    return py::make_tuple(status, out.take(status == VELORINTH_OK ? produced : 0));
  }
  void close() {
    if (index_ != nullptr) velorinth_index_free(std::exchange(index_, nullptr));
  }

 private:
  velorinth_index* live() const {
    if (index_ == nullptr) throw py::value_error("the index is closed");
    return index_;
  }
  velorinth_index* index_;
};

// (status, index or None) for the chunked stream in the file at `path`.
py::tuple open_index(const std::string& path) {
  velorinth_index* index = nullptr;
  int status;
  {
    py::gil_scoped_release released;
    status = velorinth_index_open_path(path.c_str(), &index);
  }
  if (status != VELORINTH_OK) return py::make_tuple(status, py::none());
  return py::make_tuple(status, py::cast(new Index(index), py::return_value_policy::take_ownership));
}

}  // namespace

PYBIND11_MODULE(_velorinth, m) {
  m.doc() = "The C interface of the Velorinth library; use the package velorinth.";
  m.def("compress", &compress);
  m.def("decompress", &decompress);
  m.def("decoded_size", &decoded_size);
  m.def("error_name", &velorinth_error_name);
  m.def("version_string", &velorinth_version_string);
  m.def("open_index", &open_index);
  m.def("compress_bound", &velorinth_compress_bound);
  py::class_<CStream>(m, "CStream")
      .def(py::init([](int level, int flags, size_t chunk_size, unsigned threads) {
        return new CStream(velorinth_cstream_create(level, flags, chunk_size, threads));
      }))
      .def("write", &CStream::write)
      .def("finish", &CStream::finish)
      .def("close", &CStream::close);
  py::class_<DStream>(m, "DStream")
      .def(py::init([] { return new DStream(velorinth_dstream_create()); }))
      .def("write", &DStream::write)
      .def("finish", &DStream::finish)
      .def("close", &DStream::close);
  py::class_<Index>(m, "Index")
      .def("decoded_size", &Index::decoded_size)
      .def("chunk_count", &Index::chunk_count)
      .def("chunks_decoded", &Index::chunks_decoded)
      .def("chunk_range", &Index::chunk_range)
      .def("read", &Index::read)
      .def("readinto", &Index::readinto)
      .def("close", &Index::close);
  for (const auto& [name, value] :
       {std::pair{"OK", VELORINTH_OK}, {"MORE", VELORINTH_MORE},
        {"ERROR_DAMAGED", VELORINTH_ERROR_DAMAGED}, {"ERROR_TRUNCATED", VELORINTH_ERROR_TRUNCATED},
        {"ERROR_DST_TOO_SMALL", VELORINTH_ERROR_DST_TOO_SMALL},
        {"ERROR_SRC_TOO_LARGE", VELORINTH_ERROR_SRC_TOO_LARGE},
        {"ERROR_ARGUMENT", VELORINTH_ERROR_ARGUMENT}, {"ERROR_NO_MEMORY", VELORINTH_ERROR_NO_MEMORY},
        {"ERROR_READ", VELORINTH_ERROR_READ}, {"ERROR_NO_INDEX", VELORINTH_ERROR_NO_INDEX},
        {"ERROR_INTERNAL", VELORINTH_ERROR_INTERNAL}, {"BARE", VELORINTH_BARE},
        {"MARKED", VELORINTH_MARKED}, {"LEVEL_DEFAULT", VELORINTH_LEVEL_DEFAULT},
        {"LEVEL_MAX", VELORINTH_LEVEL_MAX}}) {
    m.attr(name) = value;
  }
}
