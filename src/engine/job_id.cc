#include "job_id.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "error.h"

namespace vexmora {

namespace {

// Fills `buf` from getrandom, retrying partial reads and EINTR. Returns 0, or the errno that
// stopped it; ENOSYS/EPERM mean the interface is not there and /dev/urandom should be used.
int fill_from_getrandom(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

int fill_from_urandom(unsigned char* buf, size_t len) {
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  size_t got = 0;
  int err = 0;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return err;
}

// Random bytes are read from the system 4 KiB at a time (256 ids a system call, where a
// million registrations would otherwise spend a third of a second in the kernel), and each
// byte is used once. A forked child starts with a copy of its parent's unused bytes: the
// fork count tells every thread's pool there to read afresh, or parent and child would
// hand out the same ids.
std::atomic<uint64_t> forks_seen{0};

void count_fork() { forks_seen.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  unsigned char bytes[4096];
  size_t used = sizeof bytes;  // all used: the first id reads
  uint64_t fork_count = 0;
};

// The calling thread's pool, or null when the fork handler could not be installed (then
// every id reads from the system).
RandomPool* random_pool() {
  static const bool watching = pthread_atfork(nullptr, nullptr, count_fork) == 0;
  thread_local RandomPool pool;
  return watching ? &pool : nullptr;
}

// Fills `buf` from the system's random source. Throws InternalError.
void fill_random(unsigned char* buf, size_t len) {
  int err = fill_from_getrandom(buf, len);
  if (err == ENOSYS || err == EPERM) err = fill_from_urandom(buf, len);
  if (err != 0) {
    throw InternalError("could not retrieve random bytes for uuid: " + os_error_text(err));
  }
}

constexpr char kHex[] = "0123456789abcdef";

bool is_dash_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: ids are shown, and matched, in lower case only
}

}  // namespace

JobId JobId::random() {
  JobId id;
  unsigned char* b = id.bytes.data();
  if (RandomPool* pool = random_pool()) {
    const uint64_t forks = forks_seen.load(std::memory_order_relaxed);
    if (pool->used + id.bytes.size() > sizeof pool->bytes || pool->fork_count != forks) {
      fill_random(pool->bytes, sizeof pool->bytes);
      pool->used = 0;
      pool->fork_count = forks;
    }
    std::memcpy(b, pool->bytes + pool->used, id.bytes.size());
    pool->used += id.bytes.size();
  } else {
    fill_random(b, id.bytes.size());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  return id;
}

void JobId::write_text(char* out) const {
  // Two digits per byte from a table: every registration and every listed job writes one.
  static constexpr auto kPairs = [] {
    std::array<char, 512> pairs{};
    for (size_t b = 0; b < 256; ++b) {
      pairs[2 * b] = kHex[b >> 4];
      pairs[2 * b + 1] = kHex[b & 0x0f];
    }
    return pairs;
  }();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    std::memcpy(out, &kPairs[2 * size_t{bytes[i]}], 2);
    out += 2;
  }
}

std::string JobId::text() const {
  std::string out(kTextSize, '\0');
  write_text(out.data());
  return out;
}

std::optional<JobId> JobId::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  JobId id;
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_dash_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    uint8_t& byte = id.bytes[nibble / 2];
    byte = static_cast<uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return id;
}

}  // namespace vexmora
