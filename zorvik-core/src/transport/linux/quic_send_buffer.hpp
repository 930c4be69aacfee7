#pragma once
// Bytes queued on a QUIC stream. ngtcp2 does not copy stream data: it keeps
// pointing at what it was handed until the peer acknowledged it, for
// retransmission. So the bytes stay here, at fixed addresses, from the moment
// they are queued until their acknowledgement.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace zorvik_core::transport::quic_linux {

class StreamSendBuffer {
 public:
  struct Piece {
    const char* data;
    std::size_t size;
  };

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    chunks_.emplace_back(bytes);  // a deque never moves its elements on either end
    queued_ += bytes.size();
  }

  bool has_unsent() const { return sent_ < queued_; }

  // Up to `max` pieces of what was not yet handed to the connection, in order.
  std::size_t unsent(Piece* out, std::size_t max) const {
    std::size_t n = 0;
    std::size_t skip = skip_;
    for (std::size_t i = next_; i < chunks_.size() && n < max; ++i, skip = 0)
      out[n++] = {chunks_[i].data() + skip, chunks_[i].size() - skip};
    return n;
  }

  // The connection took `n` more bytes.
  void taken(std::size_t n) {
    sent_ += n;
    n += skip_;
    while (next_ < chunks_.size() && n >= chunks_[next_].size()) {
      n -= chunks_[next_].size();
      ++next_;
    }
    skip_ = n;
  }

  // The peer acknowledged every byte before stream offset `upto`.
  void acknowledged(std::uint64_t upto) {
    while (next_ > 0 && front_ + chunks_.front().size() <= upto) {
      front_ += chunks_.front().size();
      chunks_.pop_front();
      --next_;
    }
  }

 private:
  std::deque<std::string> chunks_;
  std::uint64_t front_ = 0;   // stream offset of the first kept byte
  std::uint64_t queued_ = 0;  // stream offset after the last queued byte
  std::uint64_t sent_ = 0;    // stream offset of the next byte to hand over
  std::size_t next_ = 0;      // chunk holding that byte
  std::size_t skip_ = 0;      // bytes of it already handed over
};

}  // namespace zorvik_core::transport::quic_linux
