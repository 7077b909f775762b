/*
 * Queues datagrams for sendmmsg and fills fixed receive slots with recvmmsg. build_groups turns
 * the queue into messages, merging equal-size runs when segmentation is on. send_groups then lays
 * each group's iovecs and UDP_SEGMENT data into buffers the constructor sized once. receive
 * re-arms every slot before each call, and message reads back the length, the truncation flag and
 * any UDP_GRO segment size.
 */
#include "core/net/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace tarvelo::core::net {

namespace {
// Room for one control message with a 16-bit segment size. The receive side needs an int for the
// GRO size.
constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(std::uint16_t));
constexpr std::size_t kReceiveControlSpace = CMSG_SPACE(sizeof(int));
}  // namespace

UdpSendBatch::UdpSendBatch(int fd, std::size_t max_datagrams, bool segmentation)
    : fd_(fd), max_datagrams_(max_datagrams), segmentation_(segmentation) {
  datagrams_.reserve(max_datagrams);
  groups_.reserve(max_datagrams);
  // iov_ and msgs_ are sized for the largest queue up front. iov_ is indexed by datagram and msgs_
  // by group within one call.
  iov_.resize(max_datagrams);
  msgs_.resize(max_datagrams);
  control_.resize(max_datagrams * kControlSpace);
}

void UdpSendBatch::add(std::span<const std::uint8_t> datagram, std::uint32_t tag) {
  datagrams_.push_back({datagram.data(), static_cast<std::uint32_t>(datagram.size()), tag});
}

void UdpSendBatch::build_groups() {
  groups_.clear();
  for (std::size_t i = 0; i < datagrams_.size();) {
    // Example with segmentation: sizes 1200, 1200, 1200, 800, 1200 make one message of four with
    // segment 1200, then a message of one. A zero-size datagram is always sent alone.
    Group g{i, 1, datagrams_[i].size};
    std::size_t bytes = datagrams_[i].size;
    if (segmentation_ && g.segment > 0) {
      // Equal sizes, or one shorter datagram that ends the run.
      while (i + g.count < datagrams_.size() && g.count < kMaxSegments) {
        const std::size_t next = datagrams_[i + g.count].size;
        if (next == 0 || next > g.segment || bytes + next > kMaxGsoBytes) break;
        ++g.count;
        bytes += next;
        if (next < g.segment) break;
      }
    }
    groups_.push_back(g);
    i += g.count;
  }
}

int UdpSendBatch::send_groups(std::size_t from, std::size_t to, std::size_t& done) {
  const std::size_t n = to - from;
  for (std::size_t k = 0; k < n; ++k) {
    const Group& g = groups_[from + k];
    for (std::size_t i = g.first; i < g.first + g.count; ++i)
      iov_[i] = {const_cast<std::uint8_t*>(datagrams_[i].data), datagrams_[i].size};
    msghdr& h = msgs_[k].msg_hdr;
    h = {};
    h.msg_iov = &iov_[g.first];
    h.msg_iovlen = g.count;
    // Only multi-datagram messages carry UDP_SEGMENT, each in its own slice of control_, indexed
    // like msgs_.
    if (g.count > 1) {
      std::uint8_t* space = control_.data() + k * kControlSpace;
      std::memset(space, 0, kControlSpace);
      h.msg_control = space;
      h.msg_controllen = kControlSpace;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(g.segment);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
  }
  for (;;) {
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE. A short count is no error: send_all
    // resumes at the first unsent group.
    const int r = ::sendmmsg(fd_, msgs_.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (r >= 0) {
      done = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno != EINTR) {
      done = 0;
      return errno;
    }
  }
}

UdpReceiveBatch::UdpReceiveBatch(int fd, std::size_t slots, std::size_t slot_size, bool coalescing)
    : fd_(fd), slots_(slots), slot_size_(slot_size), coalescing_(coalescing) {
  // Not zeroed: pages are only touched as datagrams arrive.
  buffer_.reset(new std::uint8_t[slots * slot_size]);
  iov_.resize(slots);
  msgs_.resize(slots);
  control_.resize(slots * kReceiveControlSpace);
}

int UdpReceiveBatch::receive() {
  // Headers are rebuilt on every call because recvmmsg overwrites msg_len, msg_flags and
  // msg_controllen.
  for (std::size_t i = 0; i < slots_; ++i) {
    iov_[i] = {buffer_.get() + i * slot_size_, slot_size_};
    msghdr& h = msgs_[i].msg_hdr;
    h = {};
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    if (coalescing_) {
      h.msg_control = control_.data() + i * kReceiveControlSpace;
      h.msg_controllen = kReceiveControlSpace;
    }
    msgs_[i].msg_len = 0;
  }
  for (;;) {
    // MSG_WAITFORONE blocks only until the first message, then takes whatever is already queued.
    const int r = ::recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(slots_), MSG_WAITFORONE, nullptr);
    if (r >= 0 || errno != EINTR) return r;
  }
}

UdpReceiveBatch::Message UdpReceiveBatch::message(std::size_t i) {
  const msghdr& h = msgs_[i].msg_hdr;
  // The length is clamped to the slot, so a truncated message's span stays inside its buffer.
  const std::size_t n = std::min<std::size_t>(msgs_[i].msg_len, slot_size_);
  Message m{{buffer_.get() + i * slot_size_, n}, n, (h.msg_flags & MSG_TRUNC) != 0};
  if (coalescing_ && h.msg_controllen > 0) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
      // Without a usable UDP_GRO entry, segment_size stays the whole message length, meaning one
      // datagram.
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        if (segment > 0) m.segment_size = static_cast<std::size_t>(segment);
      }
    }
  }
  return m;
}

bool enable_udp_gro(int fd) {
  const int one = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

}  // namespace tarvelo::core::net
