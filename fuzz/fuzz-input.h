// The input layout the chunked fuzz targets share, so that one seed generator serves them all and
// the mutator keeps chunk boundaries meaningful:
//   chunk  = [tag: 1 byte, tagged layout only] [length: 16-bit big-endian] [length bytes]
// A final chunk whose length runs past the input takes what is left. The reader never fails: any
// byte string is a valid (possibly empty) sequence of chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xo_fuzz {

struct Chunk {
  uint8_t tag = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class ChunkReader final {
 public:
  ChunkReader(const uint8_t* data, size_t size, bool tagged)
      : data_(data), size_(size), tagged_(tagged) {}

  // The next chunk; false at the end of the input.
  bool Next(Chunk* chunk) {
    const size_t header = tagged_ ? 3 : 2;
    if (pos_ >= size_) return false;
    if (size_ - pos_ < header) {
      // Too short for a header: the rest is one untagged chunk.
      *chunk = Chunk{0, data_ + pos_, size_ - pos_};
      pos_ = size_;
      return true;
    }
    const uint8_t tag = tagged_ ? data_[pos_] : 0;
    const size_t at = pos_ + (tagged_ ? 1 : 0);
    const size_t want = (static_cast<size_t>(data_[at]) << 8) | data_[at + 1];
    pos_ += header;
    const size_t take = want < size_ - pos_ ? want : size_ - pos_;
    *chunk = Chunk{tag, data_ + pos_, take};
    pos_ += take;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  bool tagged_;
  size_t pos_ = 0;
};

// An untagged input as its chunks and as the byte stream they make together: what a receiver is
// fed piece by piece, and what a plain reading of the whole must agree with.
struct ChunkedStream {
  std::vector<std::string> chunks;
  std::string stream;
};

inline ChunkedStream ReadChunkedStream(const uint8_t* data, size_t size) {
  ChunkedStream result;
  ChunkReader reader(data, size, false);
  Chunk chunk;
  while (reader.Next(&chunk)) {
    result.chunks.emplace_back(reinterpret_cast<const char*>(chunk.data), chunk.size);
    result.stream += result.chunks.back();
  }
  return result;
}

// The writer side, for the seed generator.
inline void AppendChunk(std::string* out, const std::string& bytes) {
  const size_t n = bytes.size() > 0xFFFF ? 0xFFFF : bytes.size();
  out->push_back(static_cast<char>(n >> 8));
  out->push_back(static_cast<char>(n & 0xFF));
  out->append(bytes, 0, n);
}

inline void AppendTaggedChunk(std::string* out, char tag, const std::string& bytes) {
  out->push_back(tag);
  AppendChunk(out, bytes);
}

// A failed property: print it and abort, which libFuzzer reports as a crash with the input saved.
[[noreturn]] void Fail(const char* what);

// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY (the listener's backlog takes it
// without a turn of the server), or -1 with errno set. From `local_address` (any 127.x.y.z, so one
// process can be several devices) when one is given.
int ConnectLoopback(uint16_t port, const char* local_address = nullptr);
// A connection to the Unix stream socket at `path` (SOCK_NONBLOCK among `flags` for a
// non-blocking one); a failure is a finding, since the listener is the fuzzer's own.
int ConnectLocal(const std::string& path, int flags);
// Closes *fd with a reset rather than a FIN, so a run leaves no TIME_WAIT sockets behind; -1 after.
void CloseWithReset(int* fd);

}  // namespace xo_fuzz
