// End-to-end tests of reads after a file changed size through the mount:
// the read across a hole that a write past the old end opened, and a random
// model of writes, mapped writes, truncations, copies and reads from several
// processes, checked byte by byte and against the size the mount reports.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

std::string hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

bool pwrite_all(int fd, const char* data, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, data + done, len - done, off + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

class GrowPastHole : public TarnMounted {};

// The file is cut inside a cache page and read near its new end, so that
// the page is cached holding the end; a write far past the end then leaves
// a hole from the old end on. A read across the hole must return every byte
// up to the new end, and the size must stay the new one. The kernel asks
// for the part before the page it holds and the part after it at once; other
// readers of the file read the start of the page meanwhile, as they may.
TEST_F(GrowPastHole, ReadAcrossTheOldEndReturnsEveryByte) {
  const int kRounds = 1000, kReaders = 3;
  std::string path = P("grow.bin");
  std::string base = random_bytes(0x30000, 7);
  std::string data = random_bytes(0x4a94, 8);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_TRUE(pwrite_all(fd, base.data(), base.size(), 0));
  ASSERT_EQ(0, close(fd)) << strerror(errno);

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++)
    readers.emplace_back([&] {
      // O_DIRECT: every read reaches the mount, none is served by the kernel.
      int rfd = open(path.c_str(), O_RDONLY | O_DIRECT);
      if (rfd < 0) return;
      void* b = nullptr;
      if (posix_memalign(&b, 4096, 0x6000) != 0) return;
      while (!done.load()) (void)!pread(rfd, b, 0x5000, 0x10000);
      free(b);
      close(rfd);
    });

  std::string buf(0x10000, '\0');
  int short_reads = 0, wrong = 0;
  std::string first;
  for (int round = 0; round < kRounds; round++) {
    fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(pwrite_all(fd, base.data(), base.size(), 0));
    ASSERT_EQ(0, ftruncate(fd, 0x15e3e));
    ASSERT_EQ(0x982, pread(fd, &buf[0], 0x982, 0x154bc));
    ASSERT_TRUE(pwrite_all(fd, data.data(), data.size(), 0x23add));
    ssize_t n = pread(fd, &buf[0], 0xe2e3, 0xdb05);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    // What the file holds now: base up to the cut, zeros up to the write.
    std::string want = base.substr(0xdb05, 0x15e3e - 0xdb05);
    want.resize(0xe2e3, '\0');
    if (n != 0xe2e3 || st.st_size != 0x28571) {
      if (short_reads++ == 0)
        first = "round " + std::to_string(round) + ": read " + hex(static_cast<uint64_t>(n)) +
                " of 0xe2e3 at 0xdb05, st_size " + hex(static_cast<uint64_t>(st.st_size));
    } else if (memcmp(buf.data(), want.data(), want.size()) != 0) {
      wrong++;
    }
    // A new open of a changed file: the kernel drops its pages of it.
    ASSERT_EQ(0, close(fd)) << strerror(errno);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, short_reads) << "short reads in " << kRounds << " rounds; first: " << first;
  EXPECT_EQ(0, wrong) << "rounds with wrong bytes";
}

// ---- A model of files under random operations from several processes ------------
//
// Processes forked from the test take turns on a few files: every change
// (pwrite, a write through a shared mapping with msync, truncation down and
// up by handle and by path, copy_file_range from a source file) is made
// under the file's lock, reads (pread, two at once from two threads, O_DIRECT
// reads in one variant, reads through a mapping) and stats share it. The
// model of each file lives in memory shared by the processes, so every read
// is checked byte for byte and for its length (and the size the kernel then
// reports), and every stat for the size and the inode numbers the file and
// its folders had when they were made, a listing for d_ino. Handles are
// closed and opened again now and then.

namespace {

constexpr int kFiles = 2;
constexpr int kProcs = 4;
constexpr size_t kMaxLen = 0x60000;  // files stay below this
constexpr size_t kSrcLen = 0x40000;  // the copy source
const char* const kFolders[] = {"d", "d/a"};  // the model's files are in d/a
constexpr size_t kHistory = 24;      // changes remembered per file for a report
constexpr size_t kHistoryLine = 112;
constexpr int kOpSlots = 16;  // room for the counts of the operations

struct model_config {
  const char* name;
  std::vector<std::string> extra;  // mount options
  bool drop_kernel_pages;          // each open starts without the kernel's pages of the file
  bool direct_reads;               // reading handles are opened with O_DIRECT
};

// gtest names a configuration by its name in messages.
void PrintTo(const model_config& c, std::ostream* os) { *os << c.name; }

// Lives in an anonymous shared mapping: the model and the reports of every
// process.
struct model_shared {
  pthread_rwlock_t lock[kFiles];
  uint64_t size[kFiles];
  uint64_t old_end[kFiles];  // the size before the latest growth
  uint64_t ino[kFiles];
  uint64_t folder_ino[2];  // of kFolders
  uint32_t history_next[kFiles];
  char history[kFiles][kHistory][kHistoryLine];
  unsigned char data[kFiles][kMaxLen];
  unsigned char src[kSrcLen];
  std::atomic<uint64_t> ops;
  std::atomic<uint64_t> op_counts[kOpSlots];
  std::atomic<uint32_t> failures;
  std::atomic<int> stop;
  int64_t deadline_ms;  // CLOCK_MONOTONIC; 0: none
  pthread_mutex_t report_lock;
  char report[16384];
  size_t report_len;
};

enum model_op {
  OP_PWRITE, OP_MAPPED_WRITE, OP_FTRUNCATE, OP_TRUNCATE, OP_COPY, OP_PREAD, OP_PAIRED_READ, OP_MAPPED_READ,
  OP_STAT, OP_REOPEN, OP_FSYNC, OP_COUNT
};
const char* const kOpNames[OP_COUNT] = {"pwrite", "mapped write", "ftruncate", "truncate", "copy_file_range",
                                        "pread", "paired pread", "mapped read", "stat", "close and reopen",
                                        "fsync"};
static_assert(OP_COUNT <= kOpSlots, "more operations than counters");

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- SIGBUS on a mapping: a failure to report, not a crash -----------------

sigjmp_buf bus_jmp;
volatile sig_atomic_t bus_armed = 0;

void on_sigbus(int sig) {
  if (bus_armed) {
    bus_armed = 0;
    siglongjmp(bus_jmp, 1);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Copies n bytes between a mapping and a buffer; false when the access
// raised SIGBUS (the kernel takes the file to end before the mapping does).
// Byte by byte and unchecked by AddressSanitizer: its memcpy takes a fresh
// mapping in a process forked from a threaded one for stale stack memory.
__attribute__((no_sanitize("address"))) bool guarded_copy(void* dst, const void* src, size_t n) {
  if (sigsetjmp(bus_jmp, 1)) return false;
  bus_armed = 1;
  volatile unsigned char* d = static_cast<unsigned char*>(dst);
  const volatile unsigned char* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; i++) d[i] = s[i];
  bus_armed = 0;
  return true;
}

// ---- One process of the model ------------------------------------------------

class model_process {
 public:
  model_process(model_shared* s, const model_config& c, const std::string& mnt, int index, uint64_t seed)
      : s_(s), c_(c), mnt_(mnt), index_(index), x_(seed * 0x9E3779B97F4A7C15ULL + index * 7919 + 1) {
    for (int f = 0; f < kFiles; f++) rw_[f] = ro_[f] = -1;
  }

  // Runs until `ops` steps are done, a failure, or the deadline.
  void run(uint64_t ops) {
    for (int f = 0; f < kFiles; f++) {
      rw_[f] = open_rw(f);
      ro_[f] = open_ro(f);
      if (rw_[f] < 0 || ro_[f] < 0) {
        fail(f, "open: " + std::string(strerror(errno)));
        return;
      }
    }
    src_fd_ = open((mnt_ + "/src.bin").c_str(), O_RDONLY);
    if (src_fd_ < 0) {
      fail(0, "open src.bin: " + std::string(strerror(errno)));
      return;
    }
    for (uint64_t i = 0; i < ops && !s_->stop.load(); i++) {
      if (s_->deadline_ms && (i & 15) == 0 && monotonic_ms() > s_->deadline_ms) break;
      step_ = i;
      if (!one_step()) break;
      s_->ops++;
    }
    for (int f = 0; f < kFiles; f++) {
      if (rw_[f] >= 0 && close(rw_[f]) != 0) fail(f, "final close: " + std::string(strerror(errno)));
      if (ro_[f] >= 0 && close(ro_[f]) != 0) fail(f, "final close of the reader: " + std::string(strerror(errno)));
    }
    if (src_fd_ >= 0) close(src_fd_);
  }

 private:
  uint64_t rnd(uint64_t n) {
    x_ = x_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return n ? (x_ >> 29) % n : 0;
  }

  std::string path(int f) const { return mnt_ + "/d/a/m" + std::to_string(f); }

  int open_rw(int f) {
    int fd = open(path(f).c_str(), O_RDWR);
    if (fd >= 0 && c_.drop_kernel_pages) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return fd;
  }
  int open_ro(int f) {
    int fd = open(path(f).c_str(), O_RDONLY | (c_.direct_reads ? O_DIRECT : 0));
    if (fd >= 0 && c_.drop_kernel_pages) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return fd;
  }

  // Records a failure with the file's latest changes and stops every process.
  bool fail(int f, const std::string& what) {
    std::string r = c_.name + std::string(": process ") + std::to_string(index_) + " step " +
                    std::to_string(step_) + " file m" + std::to_string(f) + ": " + what + "\n";
    r += "  latest changes of m" + std::to_string(f) + " (oldest first):\n";
    uint32_t next = s_->history_next[f];
    for (uint32_t k = 0; k < kHistory; k++) {
      const char* line = s_->history[f][(next + k) % kHistory];
      if (line[0]) r += "    " + std::string(line) + "\n";
    }
    s_->failures++;
    s_->stop = 1;
    pthread_mutex_lock(&s_->report_lock);
    size_t room = sizeof s_->report - 1 - s_->report_len;
    size_t n = r.size() < room ? r.size() : room;
    memcpy(s_->report + s_->report_len, r.data(), n);
    s_->report_len += n;
    s_->report[s_->report_len] = 0;
    pthread_mutex_unlock(&s_->report_lock);
    return false;
  }

  void note(int f, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    char* line = s_->history[f][s_->history_next[f] % kHistory];
    int n = snprintf(line, kHistoryLine, "p%d#%llu ", index_, static_cast<unsigned long long>(step_));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, kHistoryLine - n, fmt, ap);
    va_end(ap);
    s_->history_next[f] = (s_->history_next[f] + 1) % kHistory;
  }

  // The model takes a new size: bytes past the old end read as zeros.
  void model_resize(int f, uint64_t to) {
    uint64_t& size = s_->size[f];
    if (to > size) {
      memset(s_->data[f] + size, 0, to - size);
      s_->old_end[f] = size;
    }
    size = to;
  }

  // An offset for a change: anywhere, or past the end (leaving a hole).
  uint64_t change_offset(int f, uint64_t* len, uint64_t most) {
    uint64_t size = s_->size[f];
    uint64_t off = rnd(3) == 0 && size + 1 < kMaxLen ? size + rnd(std::min<uint64_t>(0x20000, kMaxLen - size - 1))
                                                       : rnd(kMaxLen - 1);
    *len = 1 + rnd(std::min<uint64_t>(most, kMaxLen - off));
    return off;
  }

  // Where to read: anywhere up to a little past the end, just before the
  // end, or before the end the file had until its latest growth (so that
  // the read goes across it).
  uint64_t read_offset(int f) {
    uint64_t size = s_->size[f], old = s_->old_end[f];
    switch (rnd(3)) {
      case 0:
        if (old < size) return old > 0x10000 ? old - rnd(0x10000) : rnd(old + 1);
        break;
      case 1:
        return size > 0x3000 ? size - rnd(0x3000) : rnd(size + 1);
    }
    return rnd(size + 0x2000);
  }

  // How much to read: small reads leave single pages in the kernel's cache
  // between ones it does not hold, large ones then go across them.
  uint64_t read_length() { return rnd(2) ? 1 + rnd(0x1000) : 1 + rnd(0x20000); }

  bool check_bytes(int f, const char* what, int fd, uint64_t off, uint64_t len, const unsigned char* got,
                   uint64_t n) {
    uint64_t size = s_->size[f];
    uint64_t want = off >= size ? 0 : std::min(len, size - off);
    struct stat st;
    long long kernel_size = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    if (n != want)
      return fail(f, std::string(what) + " of " + hex(len) + " at " + hex(off) + " returned " + hex(n) +
                         " bytes, the file has " + hex(size) + " (st_size now " + hex(kernel_size) + ")");
    for (uint64_t i = 0; i < n; i++)
      if (got[i] != s_->data[f][off + i])
        return fail(f, std::string(what) + " of " + hex(len) + " at " + hex(off) + ": byte " + hex(off + i) +
                           " is " + hex(got[i]) + ", the model has " + hex(s_->data[f][off + i]) +
                           " (file size " + hex(size) + ")");
    // A short answer from the mount anywhere in the kernel's read (its
    // readahead too) makes the kernel take the file to end there.
    if (kernel_size != static_cast<long long>(size))
      return fail(f, std::string("after a ") + what + " of " + hex(len) + " at " + hex(off) + " st_size is " +
                         hex(kernel_size) + ", the file has " + hex(size));
    return true;
  }

  bool one_step() {
    int f = static_cast<int>(rnd(kFiles));
    // Weights of the operations, in model_op order.
    static const int weights[OP_COUNT] = {12, 6, 5, 2, 5, 12, 6, 8, 4, 4, 1};
    int total = 0;
    for (int w : weights) total += w;
    int pick = static_cast<int>(rnd(total));
    int op = 0;
    while (pick >= weights[op]) pick -= weights[op++];
    bool changes = op <= OP_COPY || op == OP_REOPEN || op == OP_FSYNC;
    if (changes)
      pthread_rwlock_wrlock(&s_->lock[f]);
    else
      pthread_rwlock_rdlock(&s_->lock[f]);
    bool ok = do_op(f, static_cast<model_op>(op));
    pthread_rwlock_unlock(&s_->lock[f]);
    s_->op_counts[op]++;
    return ok;
  }

  bool do_op(int f, model_op op) {
    uint64_t size = s_->size[f];
    switch (op) {
      case OP_PWRITE: {
        uint64_t len, off = change_offset(f, &len, 0x10000);
        buf_.resize(len);
        for (auto& b : buf_) b = static_cast<unsigned char>(rnd(256));
        note(f, "pwrite %s at %s (size %s)", hex(len).c_str(), hex(off).c_str(), hex(size).c_str());
        if (!pwrite_all(rw_[f], reinterpret_cast<const char*>(buf_.data()), len, static_cast<off_t>(off)))
          return fail(f, "pwrite: " + std::string(strerror(errno)));
        if (off + len > size) model_resize(f, off + len);
        memcpy(s_->data[f] + off, buf_.data(), len);
        return true;
      }
      case OP_MAPPED_WRITE: {
        if (size == 0) return true;
        uint64_t off = rnd(size), len = 1 + rnd(std::min<uint64_t>(0x10000, size - off));
        buf_.resize(len);
        for (auto& b : buf_) b = static_cast<unsigned char>(rnd(256));
        note(f, "mapped write %s at %s (size %s)", hex(len).c_str(), hex(off).c_str(), hex(size).c_str());
        uint64_t base = off & ~static_cast<uint64_t>(4095);
        size_t maplen = off + len - base;
        void* m = mmap(nullptr, maplen, PROT_READ | PROT_WRITE, MAP_SHARED, rw_[f], static_cast<off_t>(base));
        if (m == MAP_FAILED) return fail(f, "mmap for writing: " + std::string(strerror(errno)));
        bool copied = guarded_copy(static_cast<char*>(m) + (off - base), buf_.data(), len);
        int synced = copied ? msync(m, maplen, MS_SYNC) : 0;
        int serr = errno;
        munmap(m, maplen);
        if (!copied) return fail(f, "SIGBUS writing through the mapping of " + hex(len) + " at " + hex(off));
        if (synced != 0) return fail(f, "msync: " + std::string(strerror(serr)));
        memcpy(s_->data[f] + off, buf_.data(), len);
        return true;
      }
      case OP_FTRUNCATE:
      case OP_TRUNCATE: {
        uint64_t to = rnd(2) ? rnd(size + 1) : size + rnd(kMaxLen - size);
        note(f, "%s to %s (size %s)", kOpNames[op], hex(to).c_str(), hex(size).c_str());
        int rc = op == OP_FTRUNCATE ? ftruncate(rw_[f], static_cast<off_t>(to))
                                    : truncate(path(f).c_str(), static_cast<off_t>(to));
        if (rc != 0) return fail(f, std::string(kOpNames[op]) + ": " + strerror(errno));
        model_resize(f, to);
        return true;
      }
      case OP_COPY: {
        uint64_t len, off = change_offset(f, &len, 0x10000);
        uint64_t in = rnd(kSrcLen - len + 1);
        note(f, "copy_file_range %s from %s to %s (size %s)", hex(len).c_str(), hex(in).c_str(), hex(off).c_str(),
             hex(size).c_str());
        loff_t oi = static_cast<loff_t>(in), oo = static_cast<loff_t>(off);
        uint64_t done = 0;
        while (done < len) {
          ssize_t n = copy_file_range(src_fd_, &oi, rw_[f], &oo, len - done, 0);
          if (n < 0) return fail(f, "copy_file_range: " + std::string(strerror(errno)));
          if (n == 0)
            return fail(f, "copy_file_range returned 0 after " + hex(done) + " of " + hex(len) +
                               " bytes from inside the source");
          done += static_cast<uint64_t>(n);
        }
        if (off + len > size) model_resize(f, off + len);
        memcpy(s_->data[f] + off, s_->src + in, len);
        return true;
      }
      case OP_PREAD: {
        uint64_t off = read_offset(f), len = read_length();
        bool reader = rnd(2) == 0;
        int fd = reader ? ro_[f] : rw_[f];
        bool direct = reader && c_.direct_reads;
        if (direct) {
          // O_DIRECT wants aligned offsets, lengths and buffers from some
          // file systems; this one takes any, but keep to what all take.
          off &= ~static_cast<uint64_t>(511);
          len = (len + 511) & ~static_cast<uint64_t>(511);
        }
        unsigned char* b = aligned_buffer(len);
        ssize_t n = pread(fd, b, len, static_cast<off_t>(off));
        if (n < 0) return fail(f, "pread: " + std::string(strerror(errno)));
        return check_bytes(f, direct ? "O_DIRECT pread" : "pread", fd, off, len, b, static_cast<uint64_t>(n));
      }
      case OP_PAIRED_READ: {
        // Two threads read at once through the two handles: one across the
        // end, as above, the other the start of the cache page (at the
        // default page size) that the first one's range begins in.
        struct one_read {
          int fd;
          uint64_t off, len;
          unsigned char* buf;
          ssize_t n;
          int err;
        } r[2];
        r[0].off = read_offset(f);
        r[0].len = 1 + rnd(0x20000);
        r[1].off = (r[0].off & ~static_cast<uint64_t>(0xffff)) + rnd(0x1000);
        r[1].len = 1 + rnd(0x8000);
        bool swap = rnd(2) == 0;
        r[0].fd = swap ? ro_[f] : rw_[f];
        r[1].fd = swap ? rw_[f] : ro_[f];
        for (one_read& x : r) {
          if (c_.direct_reads && x.fd == ro_[f]) {
            x.off &= ~static_cast<uint64_t>(511);
            x.len = (x.len + 511) & ~static_cast<uint64_t>(511);
          }
          if (posix_memalign(reinterpret_cast<void**>(&x.buf), 4096, (x.len + 4095) & ~static_cast<uint64_t>(4095)) != 0)
            abort();
        }
        auto go = [](one_read* x) {
          x->n = pread(x->fd, x->buf, x->len, static_cast<off_t>(x->off));
          x->err = errno;
        };
        std::thread other(go, &r[1]);
        go(&r[0]);
        other.join();
        bool ok = true;
        for (one_read& x : r) {
          if (ok && x.n < 0) ok = fail(f, "paired pread: " + std::string(strerror(x.err)));
          if (ok) ok = check_bytes(f, "paired pread", x.fd, x.off, x.len, x.buf, static_cast<uint64_t>(x.n));
          free(x.buf);
        }
        return ok;
      }
      case OP_MAPPED_READ: {
        if (size == 0) return true;
        uint64_t off = rnd(size), len = 1 + rnd(std::min<uint64_t>(0x20000, size - off));
        int fd = rnd(2) ? ro_[f] : rw_[f];
        uint64_t base = off & ~static_cast<uint64_t>(4095);
        size_t maplen = off + len - base;
        void* m = mmap(nullptr, maplen, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
        if (m == MAP_FAILED) return fail(f, "mmap for reading: " + std::string(strerror(errno)));
        unsigned char* b = aligned_buffer(len);
        bool copied = guarded_copy(b, static_cast<char*>(m) + (off - base), len);
        munmap(m, maplen);
        if (!copied) {
          struct stat st;
          long long ks = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
          return fail(f, "SIGBUS reading through the mapping of " + hex(len) + " at " + hex(off) + ", the file has " +
                             hex(size) + " (st_size now " + hex(ks) + ")");
        }
        return check_bytes(f, "mapped read", fd, off, len, b, len);
      }
      case OP_STAT: {
        struct stat st;
        bool by_path = rnd(2) == 0;
        int rc = by_path ? stat(path(f).c_str(), &st) : fstat(rnd(2) ? ro_[f] : rw_[f], &st);
        if (rc != 0) return fail(f, "stat: " + std::string(strerror(errno)));
        if (static_cast<uint64_t>(st.st_size) != size)
          return fail(f, std::string(by_path ? "stat" : "fstat") + " says " + hex(st.st_size) + " bytes, the file has " +
                             hex(size));
        if (st.st_ino != s_->ino[f])
          return fail(f, std::string(by_path ? "stat" : "fstat") + " says inode " + std::to_string(st.st_ino) +
                             ", the file was made as " + std::to_string(s_->ino[f]));
        // The folders keep their inode numbers too, and a listing names
        // each file by the number stat gives.
        for (int k = 0; k < 2; k++) {
          if (stat((mnt_ + "/" + kFolders[k]).c_str(), &st) != 0)
            return fail(f, std::string("stat ") + kFolders[k] + ": " + strerror(errno));
          if (st.st_ino != s_->folder_ino[k])
            return fail(f, std::string("stat says inode ") + std::to_string(st.st_ino) + " for folder " + kFolders[k] +
                               ", it was made as " + std::to_string(s_->folder_ino[k]));
        }
        if (rnd(4) == 0) {
          DIR* d = opendir((mnt_ + "/d/a").c_str());
          if (!d) return fail(f, "opendir d/a: " + std::string(strerror(errno)));
          std::string bad;
          while (dirent* e = readdir(d)) {
            if (e->d_name[0] != 'm' || !e->d_name[1] || e->d_name[2]) continue;
            int g = e->d_name[1] - '0';
            if (g >= 0 && g < kFiles && e->d_ino != s_->ino[g])
              bad = std::string("readdir gives d_ino ") + std::to_string(e->d_ino) + " for " + e->d_name +
                    ", stat " + std::to_string(s_->ino[g]);
          }
          closedir(d);
          if (!bad.empty()) return fail(f, bad);
        }
        return true;
      }
      case OP_REOPEN: {
        bool writer = rnd(2) == 0;
        int& fd = writer ? rw_[f] : ro_[f];
        note(f, "close and reopen the %s", writer ? "writer" : "reader");
        if (close(fd) != 0) {
          fd = -1;
          return fail(f, "close: " + std::string(strerror(errno)));
        }
        fd = writer ? open_rw(f) : open_ro(f);
        if (fd < 0) return fail(f, "reopen: " + std::string(strerror(errno)));
        return true;
      }
      case OP_FSYNC:
        note(f, "fsync");
        if (fsync(rw_[f]) != 0) return fail(f, "fsync: " + std::string(strerror(errno)));
        return true;
      case OP_COUNT:
        break;
    }
    return true;
  }

  unsigned char* aligned_buffer(uint64_t len) {
    if (len > rbuf_len_) {
      free(rbuf_);
      rbuf_len_ = (len + 4095) & ~static_cast<uint64_t>(4095);
      if (posix_memalign(reinterpret_cast<void**>(&rbuf_), 4096, rbuf_len_) != 0) abort();
    }
    return rbuf_;
  }

  model_shared* s_;
  const model_config& c_;
  std::string mnt_;
  int index_;
  uint64_t x_;
  uint64_t step_ = 0;
  int rw_[kFiles];
  int ro_[kFiles];
  int src_fd_ = -1;
  std::vector<unsigned char> buf_;
  unsigned char* rbuf_ = nullptr;
  uint64_t rbuf_len_ = 0;
};

// Operations per configuration: TARN_MODEL_OPS for a longer run on demand.
// Without it the run also ends after kDefaultSeconds, whatever it reached,
// so that a slow (sanitizer) build keeps the suite's time.
constexpr uint64_t kDefaultOps = 250000;
constexpr int64_t kDefaultSeconds = 35;

uint64_t env_u64(const char* name, uint64_t dflt) {
  const char* v = getenv(name);
  if (!v || !*v) return dflt;
  char* end = nullptr;
  unsigned long long n = strtoull(v, &end, 10);
  return end && *end == 0 && n > 0 ? n : dflt;
}

}  // namespace

class Model : public TarnMount, public ::testing::WithParamInterface<model_config> {};

TEST_P(Model, RandomOperationsFromSeveralProcessesAgreeWithTheModel) {
  const model_config& c = GetParam();
  mount_options o;
  o.extra = c.extra;
  std::string srcdir = scratch_ + "/src";
  ASSERT_EQ(0, sh("mkdir -p " + shq(srcdir)));
  std::string src = random_bytes(kSrcLen, 99);
  ASSERT_TRUE(write_file(srcdir + "/src.bin", src));
  Import(srcdir);
  ASSERT_TRUE(Mount(o));

  void* mem = mmap(nullptr, sizeof(model_shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  model_shared* s = new (mem) model_shared();
  pthread_rwlockattr_t ra;
  pthread_rwlockattr_init(&ra);
  pthread_rwlockattr_setpshared(&ra, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&s->report_lock, &ma);
  memcpy(s->src, src.data(), kSrcLen);
  for (int k = 0; k < 2; k++) {
    std::string p = P(kFolders[k]);
    ASSERT_EQ(0, mkdir(p.c_str(), 0755)) << p << ": " << strerror(errno);
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st));
    s->folder_ino[k] = st.st_ino;
  }
  for (int f = 0; f < kFiles; f++) {
    pthread_rwlock_init(&s->lock[f], &ra);
    std::string p = P("d/a/m" + std::to_string(f));
    ASSERT_TRUE(write_file(p, ""));
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st));
    s->ino[f] = st.st_ino;
  }
  uint64_t ops = env_u64("TARN_MODEL_OPS", 0);
  s->deadline_ms = ops ? 0 : monotonic_ms() + kDefaultSeconds * 1000;
  if (!ops) ops = kDefaultOps;
  uint64_t seed = env_u64("TARN_MODEL_SEED", 1);

  int64_t t0 = monotonic_ms();
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; k++) {
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGBUS, on_sigbus);
      model_process proc(s, c, mnt_, k, seed);
      proc.run((ops + kProcs - 1) / kProcs);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  // A process that dies (a signal, a sanitizer's report) may hold a file's
  // lock: the others are then ended too, and the death is the failure.
  for (size_t left = kids.size(); left > 0; left--) {
    int st = 0;
    pid_t pid = waitpid(-1, &st, 0);
    ASSERT_GT(pid, 0) << strerror(errno);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) continue;
    ADD_FAILURE() << "model process " << pid << " ended "
                  << (WIFSIGNALED(st) ? "by signal " + std::to_string(WTERMSIG(st))
                                      : "with status " + std::to_string(WEXITSTATUS(st)));
    s->stop = 1;
    for (pid_t k : kids)
      if (k != pid) kill(k, SIGKILL);
  }
  double secs = (monotonic_ms() - t0) / 1000.0;
  std::string counts;
  for (int op = 0; op < OP_COUNT; op++)
    counts += std::string(op ? ", " : "") + kOpNames[op] + " " + std::to_string(s->op_counts[op].load());
  printf("model %s: %llu operations in %.1f s (seed %llu, %u failures): %s\n", c.name,
         static_cast<unsigned long long>(s->ops.load()), secs, static_cast<unsigned long long>(seed),
         s->failures.load(), counts.c_str());
  // How much of it reached the mount's read path.
  std::string status;
  if (read_file(P(".tarn_settings/status"), &status)) {
    std::string brief;
    for (const char* key : {"bytes_read:", "cache_hits:", "cache_misses:", "disk_cache_hits:", "disk_cache_misses:"}) {
      size_t at = status.find(key);
      if (at != std::string::npos) brief += " " + status.substr(at, status.find('\n', at) - at);
    }
    printf("model %s: the mount's read path:%s\n", c.name, brief.c_str());
  }
  fflush(stdout);
  RecordProperty("operations", std::to_string(s->ops.load()));
  EXPECT_EQ(0u, s->failures.load()) << s->report;

  // What every process left: the files read back through a new open, and at
  // the service.
  for (int f = 0; f < kFiles && s->failures.load() == 0; f++) {
    std::string name = "d/a/m" + std::to_string(f), back;
    std::string want(reinterpret_cast<const char*>(s->data[f]), s->size[f]);
    EXPECT_TRUE(read_file(P(name), &back));
    EXPECT_EQ("", describe_diff(back, want)) << name;
    std::string at;
    EXPECT_TRUE(tarnd_read_file(user_, "/" + name, &at));
    EXPECT_EQ("", describe_diff(at, want)) << name << " at the service";
  }
  munmap(mem, sizeof(model_shared));
}

INSTANTIATE_TEST_SUITE_P(
    Configs, Model,
    ::testing::Values(model_config{"Page64KiB", {}, false, false},
                      model_config{"Page4KiB", {"--page_size", "4096"}, false, false},
                      model_config{"Page64KiBNoKernelKeep", {}, true, false},
                      model_config{"Page64KiBDirectReads", {}, false, true},
                      // A pool of 8 pages over a disk cache: most reads miss memory and
                      // find their page on disk, current or due for a check.
                      model_config{"Page64KiBDiskCache",
                                   {"--cache_size", "524288", "--cache-dir", "/tmp/model-disk-cache"},
                                   true,
                                   false}),
    [](const ::testing::TestParamInfo<model_config>& i) { return std::string(i.param.name); });
