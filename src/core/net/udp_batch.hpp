#pragma once
// Many datagrams per system call on a connected UDP socket: sendmmsg, and with UDP segmentation
// offload (UDP_SEGMENT) a run of equal-size datagrams as one message; recvmmsg, and with UDP
// receive offload (UDP_GRO) several datagrams of one sender in one buffer. On this kind of machine a
// system call costs far more than the bytes it moves, so the packet workers move batches.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarvelo::core::net {

// Datagrams queued for one connected socket and sent together by `flush`. The bytes of a queued
// datagram must stay valid until then.
class UdpSendBatch {
 public:
  // At most 64 segments per offloaded message (the kernel's limit) and 65,507 payload bytes
  // (the largest IPv4 UDP payload).
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxGsoBytes = 65507;

  UdpSendBatch(int fd, std::size_t max_datagrams, bool segmentation);

  std::size_t size() const { return datagrams_.size(); }
  bool full() const { return datagrams_.size() >= max_datagrams_; }
  // Queues a datagram; `tag` comes back to the failure callback of `flush`.
  void add(std::span<const std::uint8_t> datagram, std::uint32_t tag = 0);

  // Sends everything queued, in order. For every datagram that could not be sent, calls
  // `on_failure(tag, errno)`. Returns the number of datagrams sent.
  template <class OnFailure>
  std::size_t flush(OnFailure&& on_failure) {
    std::size_t sent = 0;
    send_all([&](std::size_t first, std::size_t count, int error) {
      if (error == 0) {
        sent += count;
        return;
      }
      for (std::size_t i = first; i < first + count; ++i) on_failure(datagrams_[i].tag, error);
    });
    datagrams_.clear();
    return sent;
  }

  // Whether the socket still takes offloaded messages (the first refusal turns it off for good).
  bool segmentation() const { return segmentation_; }

 private:
  struct Datagram {
    const std::uint8_t* data;
    std::uint32_t size;
    std::uint32_t tag;
  };
  struct Group {  // one message: datagrams [first, first + count), `segment` bytes each but the last
    std::size_t first, count, segment;
  };
  // Calls report(first, count, error) for consecutive ranges of the queue.
  template <class Report>
  void send_all(Report&& report);
  void build_groups();
  int send_groups(std::size_t from, std::size_t to, std::size_t& done);

  int fd_;
  std::size_t max_datagrams_;
  bool segmentation_;
  std::vector<Datagram> datagrams_;
  std::vector<Group> groups_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<std::uint8_t> control_;
};

// Receives up to `slots` messages per call into buffers of `slot_size` bytes each. With receive
// offload a message may hold several datagrams of `segment_size` bytes (the last one shorter).
class UdpReceiveBatch {
 public:
  UdpReceiveBatch(int fd, std::size_t slots, std::size_t slot_size, bool coalescing);

  // Waits (up to the socket's receive timeout) for at least one message and takes what is there.
  // Returns the number of messages, or -1 with errno set.
  int receive();

  struct Message {
    std::span<std::uint8_t> bytes;  // the whole message
    std::size_t segment_size;       // the size of each datagram in it (== bytes.size() when one)
    bool truncated;                 // larger than the slot: dropped by the caller
  };
  Message message(std::size_t i);

  bool coalescing() const { return coalescing_; }

 private:
  int fd_;
  std::size_t slots_, slot_size_;
  bool coalescing_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<std::uint8_t> control_;
};

// Turns on receive offload on the socket; false when the kernel refuses it.
bool enable_udp_gro(int fd);

// Calls `each(datagram)` for every datagram of a received message.
template <class Each>
void for_each_datagram(const UdpReceiveBatch::Message& m, Each&& each) {
  const std::size_t step = m.segment_size == 0 ? m.bytes.size() : m.segment_size;
  for (std::size_t off = 0; off < m.bytes.size(); off += step)
    each(m.bytes.subspan(off, std::min(step, m.bytes.size() - off)));
}

template <class Report>
void UdpSendBatch::send_all(Report&& report) {
  build_groups();
  std::size_t g = 0;
  while (g < groups_.size()) {
    std::size_t done = 0;  // groups sent by this call
    const int error = send_groups(g, groups_.size(), done);
    for (std::size_t i = g; i < g + done; ++i) report(groups_[i].first, groups_[i].count, 0);
    g += done;
    if (error != 0) {
      if (segmentation_ && groups_[g].count > 1 && (error == EIO || error == EINVAL || error == ENOPROTOOPT)) {
        // The kernel or the route refuses segmentation offload: send datagram by datagram from
        // here on.
        segmentation_ = false;
        const std::size_t first = groups_[g].first;
        groups_.resize(g);
        for (std::size_t i = first; i < datagrams_.size(); ++i) groups_.push_back({i, 1, datagrams_[i].size});
        continue;
      }
      report(groups_[g].first, groups_[g].count, error);
      ++g;
    }
  }
}

}  // namespace tarvelo::core::net
