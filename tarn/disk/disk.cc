// The disk cache's page store: the folder, the index, the writer thread and
// the eviction.
//
// DESIGN
// The folder of one server and account is DIR/<32 hex digits of a SHA-256
// of both>, 0700. It holds a "format" file naming the page size the pages
// were cut with (a store of another page size is emptied at open: its page
// numbers mean other offsets), a "lock" file that one open store holds
// (flock) so that two mounts do not keep two indexes of one folder, and
// 256 bucket folders, 00 to ff, each
// holding page files named <file id, 16 hex>-<page number, 8 hex>, 0600.
// A page file is a 40-byte header and the page's bytes:
//
//   0  "TARNPG01"       8  file id        16 content hash   (little-endian)
//   24 page number      28 length         32 CRC-32 of the bytes
//   36 CRC-32 of bytes 0 to 35 of the header
//
// and its size is exactly 40 + length. A get reads the header and the
// bytes and serves them only when all of that holds for the page it asked
// for; anything else is removed and answered as a miss.
//
// Crash safety. A writer writes a page to ".<name>.<writer>.tmp" in its bucket and
// renames it over <name>; a reader sees the whole old file or the whole new
// one. Nothing is fsynced: the store is a cache, and after a power cut a
// renamed file whose data never reached the disk is short, empty or holds
// other bytes, which the size, the header's CRC or the bytes' CRC show (a
// CRC-32 misses a random change with odds of 1 in 2^32, and never misses a
// burst of up to 32 bits). Temporary files left by a crash are removed at
// open.
//
// The index is an array of 32-byte entries (file id, page number, length
// with the pinned bit, the low half of the content hash when known, and the
// links of the least-recently-used list) and
// an open-addressing table of 4-byte entry numbers kept at most half full.
// It is rebuilt at open from the bucket listings and the files' sizes and
// times (the oldest written is evicted first); no page's bytes are read.
//
// Threads. Callers put, get, drop and pin; puts copy the bytes into a
// bounded queue and return. Two writer threads (at a lower priority than
// the daemon's readers; started by the first call that needs them, in the
// process that serves the mount) take the queue in order, each makes room (least
// recent first, pinned pages never, within the bound, less the room the
// other reserved, and the free space the file system leaves above its
// reserve) and writes. s->mu guards the index and the figures; it is held
// for no file operation but the rename that publishes a page and the unlink
// of a damaged one, so that a damaged file is never removed after a good
// one took its name. s->qmu guards the queue alone, so that a put (on a
// connection's receive thread) never waits for a rename. Both are leaves
// of the daemon's lock order (RANK_DISK, then RANK_DISK_QUEUE).
#include "tarn/disk/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "lib/log/log.h"
#include "lib/sync/sync.h"
#include "tarn/state/lock_order.h"

namespace {

const uint32_t NONE = 0xffffffffu;
const uint32_t PINNED = 0x80000000u;  // in disk_entry::len_pin
const char MAGIC[8] = {'T', 'A', 'R', 'N', 'P', 'G', '0', '1'};

// One stored page in the index. A free entry has file_id 0 and pageno NONE
// and is linked through next.
struct disk_entry {
  uint64_t file_id;
  uint32_t pageno;
  uint32_t len_pin;  // the page's length, PINNED when its file is pinned
  uint32_t prev;     // towards the most recently used; NONE at the head
  uint32_t next;     // towards the least recently used; NONE at the tail
  // The low 32 bits of the content hash the page is stored under, once a
  // write or a read has seen it; 0 when not known (a rebuild reads no page).
  uint32_t tag;
};
static_assert(sizeof(disk_entry) == 32);

// A page waiting for the writer. Jobs and their buffers (a page each) are
// made once and used again: a put on a receive thread copies into memory
// that is already there instead of asking the allocator for a page's worth
// and faulting it in.
struct disk_job {
  uint64_t file_id;
  uint64_t hash;
  uint32_t pageno;
  uint32_t len;
  uint8_t* bytes;  // page_size bytes, the job's own
  bool cancelled;  // dropped while being written: not published
};

// The most bytes the queue's pages may take, whatever the page size.
const uint64_t QUEUE_BYTES_MAX = 32u << 20;

}  // namespace

struct disk_store {
  // Set at open, then read-only.
  std::string folder;
  uint32_t page_size = 0;
  uint64_t bound = 0;
  uint64_t block = 4096;  // the file system's allocation unit: a page's cost is rounded up to it
  int lock_fd = -1;       // holds the flock of the folder's "lock" file while open
  disk_options opts;
  pthread_t writers[2]{};
  int writer_count GUARDED_BY(qmu) = 0;  // started; 0 until the first call that needs them
  std::atomic<bool> writers_started{false};  // writer_count > 0 or writer_failed: gets need not look
  bool writer_failed GUARDED_BY(qmu) = false;  // none could start: puts are dropped

  tarn_mutex mu;   // the index and the figures
  tarn_mutex qmu;  // the queue; taken under mu or alone, never the other way round
  tarn_cond work = TARN_COND_INIT;  // on qmu: a job queued, or stop
  tarn_cond idle = TARN_COND_INIT;  // on qmu: a writer finished a job
  // The index.
  std::vector<disk_entry> entries GUARDED_BY(mu);
  std::vector<uint32_t> slots GUARDED_BY(mu);  // entry numbers, NONE when empty; a power of two long
  uint32_t used_slots GUARDED_BY(mu) = 0;
  uint32_t free_head GUARDED_BY(mu) = NONE;
  uint32_t lru_head GUARDED_BY(mu) = NONE;
  uint32_t lru_tail GUARDED_BY(mu) = NONE;
  std::unordered_set<uint64_t> pinned_files GUARDED_BY(mu);
  // The queue.
  std::deque<disk_job*> queue GUARDED_BY(qmu);
  std::vector<disk_job*> inflight GUARDED_BY(qmu);  // being written
  std::vector<disk_job*> spare GUARDED_BY(qmu);     // made and free for a put
  uint32_t jobs_made GUARDED_BY(qmu) = 0;
  uint32_t queue_cap = 0;                           // pages the queue holds at most; set at open
  uint64_t reserved GUARDED_BY(mu) = 0;            // bytes the pages being written will take
  bool settling GUARDED_BY(qmu) = true;  // the writer's first eviction, to a bound lowered since the last open
  bool stop GUARDED_BY(qmu) = false;
  // The figures.
  uint64_t used GUARDED_BY(mu) = 0;  // bytes on disk of the indexed pages, rounded up to blocks
  uint64_t pages GUARDED_BY(mu) = 0;
  uint64_t pinned_bytes GUARDED_BY(mu) = 0;
  uint64_t hits GUARDED_BY(mu) = 0;
  uint64_t misses GUARDED_BY(mu) = 0;
  bool full GUARDED_BY(mu) = false;
  bool full_logged GUARDED_BY(mu) = false;
};

namespace {

// ---- Names and the page format -------------------------------------------

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t key_hash(uint64_t file_id, uint32_t pageno) { return mix(file_id * 0x9e3779b97f4a7c15ULL ^ pageno); }

unsigned bucket_of(uint64_t file_id) { return static_cast<unsigned>(mix(file_id) & 0xff); }

std::string bucket_path(const disk_store* s, unsigned b) {
  char name[8];
  snprintf(name, sizeof name, "/%02x", b);
  return s->folder + name;
}

std::string page_path(const disk_store* s, uint64_t file_id, uint32_t pageno) {
  char name[48];
  snprintf(name, sizeof name, "/%02x/%016llx-%08x", bucket_of(file_id), static_cast<unsigned long long>(file_id),
           pageno);
  return s->folder + name;
}

// Each writer has temporary files of its own: two puts of one page may be
// written at once, and the later rename wins.
std::string temp_path(const disk_store* s, uint64_t file_id, uint32_t pageno, int writer) {
  char name[64];
  snprintf(name, sizeof name, "/%02x/.%016llx-%08x.%d.tmp", bucket_of(file_id),
           static_cast<unsigned long long>(file_id), pageno, writer);
  return s->folder + name;
}

// A page file's name: its file id and page number.
bool parse_page_name(const char* name, uint64_t* file_id, uint32_t* pageno) {
  if (strlen(name) != 25 || name[16] != '-') return false;
  for (int i = 0; i < 25; i++)
    if (i != 16 && !isxdigit(static_cast<unsigned char>(name[i]))) return false;
  *file_id = strtoull(std::string(name, 16).c_str(), nullptr, 16);
  *pageno = static_cast<uint32_t>(strtoul(name + 17, nullptr, 16));
  return true;
}

void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

uint32_t crc_of(const void* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), static_cast<const Bytef*>(p), n));
}

void make_header(uint8_t* h, uint64_t file_id, uint64_t hash, uint32_t pageno, const void* bytes, uint32_t len) {
  memcpy(h, MAGIC, 8);
  put_le(h + 8, file_id, 8);
  put_le(h + 16, hash, 8);
  put_le(h + 24, pageno, 4);
  put_le(h + 28, len, 4);
  put_le(h + 32, crc_of(bytes, len), 4);
  put_le(h + 36, crc_of(h, 36), 4);
}

uint64_t cost_of(const disk_store* s, uint32_t len) {
  uint64_t n = DISK_PAGE_HEADER + static_cast<uint64_t>(len);
  return (n + s->block - 1) / s->block * s->block;
}

// ---- The folders' modes ------------------------------------------------------

// A folder that holds pages of an account's files may be reached by no one
// but the mounting user. Made 0700 when missing. false with a message when
// it cannot be used.
bool private_folder(const std::string& path, std::string* why) {
  if (mkdir(path.c_str(), 0700) == 0) {
    if (chmod(path.c_str(), 0700) == 0) return true;
    *why = "cannot make " + path + " private: " + strerror(errno);
    return false;
  }
  if (errno != EEXIST) {
    *why = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  struct stat sb;
  if (lstat(path.c_str(), &sb) != 0) {
    *why = "cannot check " + path + ": " + strerror(errno);
    return false;
  }
  char msg[256];
  if (S_ISLNK(sb.st_mode)) {
    // Refused rather than followed: whoever can change the link could
    // point the cache at another folder.
    *why = path + " is a symbolic link; give the cache folder itself (its path without symbolic links: readlink -f " +
           path + ")";
    return false;
  }
  if (!S_ISDIR(sb.st_mode)) {
    *why = path + " is not a folder";
    return false;
  }
  if (sb.st_uid != geteuid()) {
    snprintf(msg, sizeof msg, " belongs to user id %u; the cache folder must be the mounting user's own (user id %u)",
             static_cast<unsigned>(sb.st_uid), static_cast<unsigned>(geteuid()));
    *why = path + msg;
    return false;
  }
  if ((sb.st_mode & 077) != 0) {
    snprintf(msg, sizeof msg,
             " can be read or written by others (mode %03o); it must be private to the mounting user (chmod 700 ",
             static_cast<unsigned>(sb.st_mode & 0777));
    *why = path + msg + path + ")";
    return false;
  }
  return true;
}

std::string folder_name(const std::string& server, const std::string& account) {
  std::string in = "tarn disk cache";
  in.push_back('\0');
  in += server;
  in.push_back('\0');
  in += account;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

// ---- The index -------------------------------------------------------------

uint32_t find_entry(disk_store* s, uint64_t file_id, uint32_t pageno) REQUIRES(s->mu) {
  if (s->slots.empty()) return NONE;
  size_t mask = s->slots.size() - 1;
  for (size_t i = key_hash(file_id, pageno) & mask;; i = (i + 1) & mask) {
    uint32_t e = s->slots[i];
    if (e == NONE) return NONE;
    if (s->entries[e].file_id == file_id && s->entries[e].pageno == pageno) return e;
  }
}

void slot_insert(disk_store* s, uint32_t e) REQUIRES(s->mu) {
  size_t mask = s->slots.size() - 1;
  size_t i = key_hash(s->entries[e].file_id, s->entries[e].pageno) & mask;
  while (s->slots[i] != NONE) i = (i + 1) & mask;
  s->slots[i] = e;
  s->used_slots++;
}

void grow_slots(disk_store* s) REQUIRES(s->mu) {
  if ((s->used_slots + 1) * 2 <= s->slots.size()) return;
  std::vector<uint32_t> old;
  old.swap(s->slots);
  s->slots.assign(old.empty() ? 1024 : old.size() * 2, NONE);
  s->used_slots = 0;
  for (uint32_t e : old)
    if (e != NONE) slot_insert(s, e);
}

// Removes entry e from the table (linear probing: the entries after it in
// its run move back).
void slot_remove(disk_store* s, uint32_t e) REQUIRES(s->mu) {
  size_t mask = s->slots.size() - 1;
  size_t i = key_hash(s->entries[e].file_id, s->entries[e].pageno) & mask;
  while (s->slots[i] != e) i = (i + 1) & mask;
  s->slots[i] = NONE;
  s->used_slots--;
  // Each entry of the rest of the run goes back to the first free slot
  // from its home, which is never past where it stood.
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    uint32_t moved = s->slots[j];
    if (moved == NONE) break;
    s->slots[j] = NONE;
    s->used_slots--;
    slot_insert(s, moved);
  }
}

void lru_unlink(disk_store* s, uint32_t e) REQUIRES(s->mu) {
  disk_entry& d = s->entries[e];
  if (d.prev != NONE) s->entries[d.prev].next = d.next;
  else if (s->lru_head == e) s->lru_head = d.next;
  if (d.next != NONE) s->entries[d.next].prev = d.prev;
  else if (s->lru_tail == e) s->lru_tail = d.prev;
  d.prev = d.next = NONE;
}

// Pinned entries stand outside the list, where eviction does not look.
void lru_push_head(disk_store* s, uint32_t e) REQUIRES(s->mu) {
  disk_entry& d = s->entries[e];
  if (d.len_pin & PINNED) return;
  d.prev = NONE;
  d.next = s->lru_head;
  if (s->lru_head != NONE) s->entries[s->lru_head].prev = e;
  s->lru_head = e;
  if (s->lru_tail == NONE) s->lru_tail = e;
}

void lru_push_tail(disk_store* s, uint32_t e) REQUIRES(s->mu) {
  disk_entry& d = s->entries[e];
  if (d.len_pin & PINNED) return;
  d.next = NONE;
  d.prev = s->lru_tail;
  if (s->lru_tail != NONE) s->entries[s->lru_tail].next = e;
  s->lru_tail = e;
  if (s->lru_head == NONE) s->lru_head = e;
}

// Adds a page to the index or changes its length; it becomes the most
// recently used (or, at a rebuild, the least: at_tail).
void index_set(disk_store* s, uint64_t file_id, uint32_t pageno, uint32_t len, bool at_tail) REQUIRES(s->mu) {
  uint32_t e = find_entry(s, file_id, pageno);
  if (e != NONE) {
    disk_entry& d = s->entries[e];
    uint64_t old = cost_of(s, d.len_pin & ~PINNED);
    s->used -= old;
    if (d.len_pin & PINNED) s->pinned_bytes -= old;
    lru_unlink(s, e);
  } else {
    grow_slots(s);
    if (s->free_head != NONE) {
      e = s->free_head;
      s->free_head = s->entries[e].next;
    } else {
      e = static_cast<uint32_t>(s->entries.size());
      // The array grows by a quarter, not by doubling, so that its spare
      // room stays small beside what it holds.
      if (s->entries.size() == s->entries.capacity())
        s->entries.reserve(s->entries.size() + s->entries.size() / 4 + 1024);
      s->entries.push_back({});
    }
    s->entries[e] = {file_id, pageno, 0, NONE, NONE, 0};
    slot_insert(s, e);
    s->pages++;
  }
  disk_entry& d = s->entries[e];
  bool pinned = s->pinned_files.count(file_id) != 0;
  d.len_pin = len | (pinned ? PINNED : 0);
  uint64_t cost = cost_of(s, len);
  s->used += cost;
  if (pinned) s->pinned_bytes += cost;
  if (at_tail) lru_push_tail(s, e);
  else lru_push_head(s, e);
}

void index_remove(disk_store* s, uint32_t e) REQUIRES(s->mu) {
  disk_entry& d = s->entries[e];
  uint64_t cost = cost_of(s, d.len_pin & ~PINNED);
  s->used -= cost;
  if (d.len_pin & PINNED) s->pinned_bytes -= cost;
  s->pages--;
  lru_unlink(s, e);
  slot_remove(s, e);
  d = {0, NONE, 0, NONE, s->free_head, 0};
  s->free_head = e;
}

// ---- Open: the format file and the rebuild ----------------------------------

// Whether the folder's pages were cut with this page size; writes the
// format file when they were not (the caller then empties the folder).
bool format_matches(disk_store* s) {
  char want[64];
  snprintf(want, sizeof want, "tarn disk cache 1\npage_size %u\n", s->page_size);
  std::string path = s->folder + "/format";
  char have[64] = {0};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ssize_t n = read(fd, have, sizeof have - 1);
    close(fd);
    if (n > 0 && strcmp(have, want) == 0) return true;
  }
  std::string tmp = path + ".tmp";
  fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    bool ok = write(fd, want, strlen(want)) == static_cast<ssize_t>(strlen(want));
    close(fd);
    if (ok) rename(tmp.c_str(), path.c_str());
    else unlink(tmp.c_str());
  }
  return false;
}

struct found_page {
  uint64_t file_id;
  uint32_t pageno;
  uint32_t len;
  timespec mtime;
};

// Lists the bucket folders: page files into *found, temporary files and
// files that cannot be pages removed; with keep false every page file is
// removed too.
void scan_buckets(disk_store* s, bool keep, std::vector<found_page>* found) {
  for (unsigned b = 0; b < 256; b++) {
    std::string bp = bucket_path(s, b);
    int dfd = open(bp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dfd < 0) continue;
    DIR* d = fdopendir(dfd);
    if (!d) {
      close(dfd);
      continue;
    }
    while (dirent* de = readdir(d)) {
      if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
      found_page p{};
      struct stat sb;
      bool page = parse_page_name(de->d_name, &p.file_id, &p.pageno) && bucket_of(p.file_id) == b &&
                  fstatat(dfd, de->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode) &&
                  sb.st_size >= static_cast<off_t>(DISK_PAGE_HEADER) &&
                  sb.st_size <= static_cast<off_t>(DISK_PAGE_HEADER + s->page_size);
      if (!page || !keep) {
        unlinkat(dfd, de->d_name, 0);
        continue;
      }
      p.len = static_cast<uint32_t>(sb.st_size - DISK_PAGE_HEADER);
      p.mtime = sb.st_mtim;
      found->push_back(p);
    }
    closedir(d);
  }
}

void rebuild(disk_store* s) {
  bool keep = format_matches(s);
  std::vector<found_page> found;
  scan_buckets(s, keep, &found);
  // Newest first: each goes to the tail, so the oldest is evicted first.
  std::sort(found.begin(), found.end(), [](const found_page& a, const found_page& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  tarn_lock_guard g(s->mu);
  for (const found_page& p : found) index_set(s, p.file_id, p.pageno, p.len, true);
}

// ---- The writer ----------------------------------------------------------------

// The most the cache may hold now: its bound, or less when the file system
// would keep less than its reserve free. Marks the store full (logged once
// for the store's life) and not full again.
uint64_t current_limit(disk_store* s) EXCLUDES(s->mu) {
  struct statvfs v;
  bool known = statvfs(s->folder.c_str(), &v) == 0;
  tarn_lock_guard g(s->mu);
  if (!known) return s->bound;
  uint64_t total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
  uint64_t avail = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  uint64_t reserve = total / 100 * s->opts.min_free_percent;
  uint64_t room = s->used + (avail > reserve ? avail - reserve : 0);
  if (room >= s->bound) {
    s->full = false;
    return s->bound;
  }
  if (!s->full && !s->full_logged) {
    // Said at open too when the file system is smaller than the bound:
    // "full" would be untrue then.
    debug(D_WARNING,
          "disk cache: the file system of %s leaves room for less than the bound (%llu bytes free, %u%% kept "
          "free); the cache stops growing at %llu bytes",
          s->folder.c_str(), static_cast<unsigned long long>(avail), s->opts.min_free_percent,
          static_cast<unsigned long long>(room));
    s->full_logged = true;
  }
  s->full = true;
  return room;
}

// Evicts the least recently used pages until a page costing `cost` (and
// replacing one of old_cost) fits under limit beside the pages other
// writers are writing, and reserves its room. false when it cannot (what is
// left is pinned).
bool make_room(disk_store* s, uint64_t cost, uint64_t limit, uint64_t file_id, uint32_t pageno) EXCLUDES(s->mu) {
  std::vector<std::string> gone;
  bool fits;
  {
    tarn_lock_guard g(s->mu);
    uint32_t have = find_entry(s, file_id, pageno);
    uint64_t old = have != NONE ? cost_of(s, s->entries[have].len_pin & ~PINNED) : 0;
    while (s->used + s->reserved - old + cost > limit && s->lru_tail != NONE) {
      uint32_t e = s->lru_tail;
      if (e == have) {
        // The page being replaced goes last: its new bytes take its place.
        if (s->entries[e].prev == NONE) break;
        e = s->entries[e].prev;
      }
      gone.push_back(page_path(s, s->entries[e].file_id, s->entries[e].pageno));
      index_remove(s, e);
    }
    fits = s->used + s->reserved - old + cost <= limit;
    if (fits) s->reserved += cost;
  }
  for (const std::string& p : gone) unlink(p.c_str());
  return fits;
}

void note_full(disk_store* s) EXCLUDES(s->mu) {
  tarn_lock_guard g(s->mu);
  if (!s->full_logged)
    debug(D_WARNING, "disk cache: the file system of %s is full; the cache stops growing at %llu bytes",
          s->folder.c_str(), static_cast<unsigned long long>(s->used));
  s->full = s->full_logged = true;
}

bool write_all(int fd, const uint8_t* h, const uint8_t* bytes, uint32_t len) {
  iovec iov[2] = {{const_cast<uint8_t*>(h), DISK_PAGE_HEADER}, {const_cast<uint8_t*>(bytes), len}};
  size_t want = DISK_PAGE_HEADER + len, done = 0;
  while (done < want) {
    ssize_t n = pwritev(fd, iov, 2, 0);  // one call writes the whole small file in practice
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    if (done < want) {
      errno = ENOSPC;  // a short write: treated as a full file system
      return false;
    }
  }
  return true;
}

void write_reserved(disk_store* s, disk_job* j, int writer) EXCLUDES(s->mu);

void write_job(disk_store* s, disk_job* j, int writer) EXCLUDES(s->mu) {
  uint64_t cost = cost_of(s, j->len);
  if (!make_room(s, cost, current_limit(s), j->file_id, j->pageno)) return;
  write_reserved(s, j, writer);
  tarn_lock_guard g(s->mu);
  s->reserved -= cost;
}

// Writes and publishes a page whose room is reserved.
void write_reserved(disk_store* s, disk_job* j, int writer) EXCLUDES(s->mu) {
  uint8_t h[DISK_PAGE_HEADER];
  make_header(h, j->file_id, j->hash, j->pageno, j->bytes, j->len);
  std::string tmp = temp_path(s, j->file_id, j->pageno, writer);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ENOENT) {
    mkdir(bucket_path(s, bucket_of(j->file_id)).c_str(), 0700);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) {
    if (errno == ENOSPC || errno == EDQUOT) note_full(s);
    return;
  }
  bool ok = write_all(fd, h, j->bytes, j->len);
  int err = errno;
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    if (err == ENOSPC || err == EDQUOT) note_full(s);
    else debug(D_WARNING, "disk cache: cannot write %s: %s", tmp.c_str(), strerror(err));
    return;
  }
  tarn_lock_guard g(s->mu);
  if (j->cancelled || rename(tmp.c_str(), page_path(s, j->file_id, j->pageno).c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  index_set(s, j->file_id, j->pageno, j->len, false);
  uint32_t e = find_entry(s, j->file_id, j->pageno);
  if (e != NONE) s->entries[e].tag = static_cast<uint32_t>(j->hash);
}

struct writer_arg {
  disk_store* s;
  int index;
};

// A job for a put: a spare one, or a new one while fewer than the queue's
// pages, the writers' and a few puts in progress are made; none otherwise.
disk_job* take_job(disk_store* s) REQUIRES(s->qmu) {
  if (!s->spare.empty()) {
    disk_job* j = s->spare.back();
    s->spare.pop_back();
    return j;
  }
  if (s->jobs_made >= s->queue_cap + 2 + 8) return nullptr;
  s->jobs_made++;
  return new disk_job{0, 0, 0, 0, new uint8_t[s->page_size], false};
}

void* writer_main(void* arg);

// Starts the writers for the first put, get or flush. Not at open: the
// daemon opens its store before it goes to the background, and a thread
// does not survive the fork that puts it there (its queue would never be
// written, and the flush at the end would wait for it for ever). Between
// the open and the fork nothing calls the store, so no lock of it is held
// across the fork either. false when there is no writer.
bool start_writers(disk_store* s) REQUIRES(s->qmu) {
  if (s->writer_count > 0) return true;
  if (s->writer_failed || s->stop) return false;
  for (int i = 0; i < 2; i++) {
    writer_arg* a = new writer_arg{s, i};
    int rc = pthread_create(&s->writers[i], nullptr, writer_main, a);
    if (rc != 0) {
      delete a;
      if (i == 0) {
        debug(D_ERROR, "disk cache: cannot start the writer thread: %s; no page is stored", strerror(rc));
        s->writer_failed = true;
        s->settling = false;
        s->writers_started.store(true, std::memory_order_release);
        return false;
      }
      break;  // one writer will do
    }
    s->writer_count = i + 1;
  }
  s->writers_started.store(true, std::memory_order_release);
  return true;
}

void recycle(disk_store* s, disk_job* j) REQUIRES(s->qmu) {
  j->cancelled = false;
  s->spare.push_back(j);
}

void* writer_main(void* arg) {
  writer_arg a = *static_cast<writer_arg*>(arg);
  delete static_cast<writer_arg*>(arg);
  disk_store* s = a.s;
  if (a.index == 0) {
    // Pages past a bound lowered since the last mount go first.
    make_room(s, 0, current_limit(s), 0, NONE);
    {
      tarn_lock_guard g(s->mu);
      s->reserved = 0;
    }
    tarn_lock_guard g(s->qmu);
    s->settling = false;
    s->idle.broadcast();
    s->work.broadcast();
  }
  // The page cache's readers come first: the writers run in the time they
  // leave over.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  s->qmu.lock();
  for (;;) {
    if (s->queue.empty() || s->settling) {
      if (s->stop && !s->settling) break;
      s->work.wait(s->qmu);
      continue;
    }
    disk_job* j = s->queue.front();
    s->queue.pop_front();
    s->inflight.push_back(j);
    s->qmu.unlock();
    write_job(s, j, a.index);
    s->qmu.lock();
    s->inflight.erase(std::find(s->inflight.begin(), s->inflight.end(), j));
    recycle(s, j);
    s->idle.broadcast();
  }
  s->qmu.unlock();
  return nullptr;
}

// Removes the queued and in-flight puts of a file (of one page when pageno
// is not NONE).
void cancel_jobs(disk_store* s, uint64_t file_id, uint32_t pageno) REQUIRES(s->mu) {
  auto match = [&](const disk_job* j) { return j->file_id == file_id && (pageno == NONE || j->pageno == pageno); };
  tarn_lock_guard q(s->qmu);
  for (auto it = s->queue.begin(); it != s->queue.end();) {
    if (match(*it)) {
      recycle(s, *it);
      it = s->queue.erase(it);
    } else {
      ++it;
    }
  }
  for (disk_job* j : s->inflight)
    if (match(j)) j->cancelled = true;
  s->idle.broadcast();
}

}  // namespace

// ---- The calls -----------------------------------------------------------------

disk_store* disk_store_open(const std::string& dir, const std::string& server, const std::string& account,
                            uint64_t bound_bytes, uint32_t page_size, const disk_options& opts, std::string* why) {
  if (page_size == 0 || page_size > 0x7fffffffu) {
    *why = "page size out of bounds";
    return nullptr;
  }
  std::string folder = dir + "/" + folder_name(server, account);
  if (!private_folder(dir, why) || !private_folder(folder, why)) return nullptr;
  // One mount at a time per folder: two indexes over the same files would
  // each keep its own bound.
  std::string lock_path = folder + "/lock";
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    *why = "cannot open " + lock_path + ": " + strerror(errno);
    return nullptr;
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    *why = folder + " is in use by another mount of the same server and account";
    close(lock_fd);
    return nullptr;
  }
  disk_store* s = new disk_store;
  s->lock_fd = lock_fd;
  tarn_mutex_init(&s->mu, RANK_DISK, "disk store");
  tarn_mutex_init(&s->qmu, RANK_DISK_QUEUE, "disk store queue");
  s->folder = folder;
  s->page_size = page_size;
  s->bound = bound_bytes;
  s->opts = opts;
  {
    uint64_t most = QUEUE_BYTES_MAX / page_size;
    if (most < 4) most = 4;
    s->queue_cap = opts.queue_pages < most ? opts.queue_pages : static_cast<uint32_t>(most);
  }
  struct statvfs v;
  if (statvfs(folder.c_str(), &v) == 0 && v.f_frsize > 0) s->block = v.f_frsize;
  rebuild(s);
  return s;
}

void disk_store_close(disk_store* s) {
  if (!s) return;
  int started;
  {
    tarn_lock_guard g(s->qmu);
    s->stop = true;
    s->work.broadcast();
    started = s->writer_count;
  }
  for (int i = 0; i < started; i++) pthread_join(s->writers[i], nullptr);
  {
    tarn_lock_guard g(s->qmu);
    for (disk_job* j : s->queue) s->spare.push_back(j);
    s->queue.clear();
    for (disk_job* j : s->spare) {
      delete[] j->bytes;
      delete j;
    }
    s->spare.clear();
  }
  close(s->lock_fd);
  tarn_mutex_destroy(&s->qmu);
  tarn_mutex_destroy(&s->mu);
  delete s;
}

// A queued or in-flight put of this page under this hash.
static bool job_of(disk_store* s, uint64_t file_id, uint32_t pageno, uint64_t hash) REQUIRES(s->qmu) {
  auto same = [&](const disk_job* j) {
    return j && !j->cancelled && j->file_id == file_id && j->pageno == pageno && j->hash == hash;
  };
  for (const disk_job* j : s->inflight)
    if (same(j)) return true;
  for (const disk_job* j : s->queue)
    if (same(j)) return true;
  return false;
}

// Fills job j with the page and queues it, unless the store is closing.
static bool queue_job(disk_store* s, disk_job* j, uint64_t file_id, uint64_t hash, uint32_t pageno,
                      const void* bytes, uint32_t len) {
  j->file_id = file_id;
  j->hash = hash;
  j->pageno = pageno;
  j->len = len;
  memcpy(j->bytes, bytes, len);
  tarn_lock_guard g(s->qmu);
  if (s->stop) {
    recycle(s, j);
    return false;
  }
  s->queue.push_back(j);
  s->work.signal();
  return true;
}

bool disk_store_put(disk_store* s, uint64_t file_id, uint64_t hash, uint32_t pageno, const void* bytes, uint32_t len) {
  if (len > s->page_size || pageno == NONE) return false;
  disk_job* j;
  {
    // A full queue drops the page before its bytes are copied.
    tarn_lock_guard g(s->qmu);
    if (s->queue.size() >= s->queue_cap || s->stop || !start_writers(s)) return false;
    j = take_job(s);
    if (!j) return false;
  }
  return queue_job(s, j, file_id, hash, pageno, bytes, len);
}

bool disk_store_put_wait(disk_store* s, uint64_t file_id, uint64_t hash, uint32_t pageno, const void* bytes,
                         uint32_t len) {
  if (len > s->page_size || pageno == NONE) return false;
  disk_job* j = nullptr;
  {
    tarn_lock_guard g(s->qmu);
    if (!start_writers(s)) return false;
    while (!s->stop && (s->queue.size() >= s->queue_cap || !(j = take_job(s)))) s->idle.wait(s->qmu);
    if (s->stop) {
      if (j) recycle(s, j);
      return false;
    }
  }
  return queue_job(s, j, file_id, hash, pageno, bytes, len);
}

bool disk_store_contains(disk_store* s, uint64_t file_id, uint32_t pageno) {
  tarn_lock_guard g(s->mu);
  return find_entry(s, file_id, pageno) != NONE;
}

bool disk_store_holds(disk_store* s, uint64_t file_id, uint32_t pageno, uint64_t hash) {
  {
    tarn_lock_guard g(s->mu);
    uint32_t e = find_entry(s, file_id, pageno);
    if (e != NONE && s->entries[e].tag != 0 && s->entries[e].tag == static_cast<uint32_t>(hash)) return true;
  }
  tarn_lock_guard q(s->qmu);
  return job_of(s, file_id, pageno, hash);
}

bool disk_store_get(disk_store* s, uint64_t file_id, uint32_t pageno, void* buf, uint32_t* len, uint64_t* hash) {
  if (!s->writers_started.load(std::memory_order_acquire)) {
    tarn_lock_guard q(s->qmu);
    start_writers(s);  // for the eviction to a lowered bound, which they do first
  }
  {
    tarn_lock_guard g(s->mu);
    uint32_t e = find_entry(s, file_id, pageno);
    if (e == NONE) {
      s->misses++;
      return false;
    }
    lru_unlink(s, e);
    lru_push_head(s, e);
  }
  std::string path = page_path(s, file_id, pageno);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool good = false;
  struct stat sb {};
  if (fd >= 0) {
    // One read of the header, the bytes and one byte more: the count read
    // is the file's size, which must be the header's and the length's.
    uint8_t h[DISK_PAGE_HEADER];
    uint8_t past;
    iovec iov[3] = {{h, sizeof h}, {buf, s->page_size}, {&past, 1}};
    ssize_t got = preadv(fd, iov, 3, 0);
    uint32_t n = 0;
    good = got >= static_cast<ssize_t>(sizeof h) && memcmp(h, MAGIC, 8) == 0 && get_le(h + 36, 4) == crc_of(h, 36) &&
           get_le(h + 8, 8) == file_id && get_le(h + 24, 4) == pageno &&
           (n = static_cast<uint32_t>(get_le(h + 28, 4))) <= s->page_size &&
           got == static_cast<ssize_t>(DISK_PAGE_HEADER + n) && get_le(h + 32, 4) == crc_of(buf, n);
    if (good) {
      *len = n;
      *hash = get_le(h + 16, 8);
    } else if (fstat(fd, &sb) != 0) {
      sb = {};
    }
  }
  tarn_lock_guard g(s->mu);
  if (good) {
    s->hits++;
    uint32_t e = find_entry(s, file_id, pageno);
    if (e != NONE) s->entries[e].tag = static_cast<uint32_t>(*hash);
  } else {
    s->misses++;
    // Removed only while the name still holds the file that was read (or
    // none): the writer publishes under this lock.
    struct stat now;
    bool same = lstat(path.c_str(), &now) == 0 && fd >= 0 && now.st_ino == sb.st_ino && now.st_dev == sb.st_dev;
    bool absent = fd < 0 && lstat(path.c_str(), &now) != 0 && errno == ENOENT;
    if (same) {
      unlink(path.c_str());
      debug(D_NOTICE, "disk cache: dropped damaged page %llu:%u", static_cast<unsigned long long>(file_id), pageno);
    }
    if (same || absent) {
      uint32_t e = find_entry(s, file_id, pageno);
      if (e != NONE) index_remove(s, e);
    }
  }
  if (fd >= 0) close(fd);
  return good;
}

static void drop_pages(disk_store* s, uint64_t file_id, uint32_t pageno) {
  std::vector<std::string> gone;
  {
    tarn_lock_guard g(s->mu);
    cancel_jobs(s, file_id, pageno);
    if (pageno != NONE) {
      uint32_t e = find_entry(s, file_id, pageno);
      if (e != NONE) {
        index_remove(s, e);
        gone.push_back(page_path(s, file_id, pageno));
      }
    } else {
      for (uint32_t e = 0; e < s->entries.size(); e++) {
        if (s->entries[e].file_id != file_id || s->entries[e].pageno == NONE) continue;
        gone.push_back(page_path(s, file_id, s->entries[e].pageno));
        index_remove(s, e);
      }
    }
  }
  for (const std::string& p : gone) unlink(p.c_str());
}

void disk_store_drop(disk_store* s, uint64_t file_id) { drop_pages(s, file_id, NONE); }

void disk_store_drop_page(disk_store* s, uint64_t file_id, uint32_t pageno) {
  if (pageno != NONE) drop_pages(s, file_id, pageno);
}

static void set_pinned(disk_store* s, uint64_t file_id, bool pin) {
  tarn_lock_guard g(s->mu);
  if (pin ? !s->pinned_files.insert(file_id).second : s->pinned_files.erase(file_id) == 0) return;
  for (uint32_t e = 0; e < s->entries.size(); e++) {
    disk_entry& d = s->entries[e];
    if (d.file_id != file_id || d.pageno == NONE) continue;
    uint64_t cost = cost_of(s, d.len_pin & ~PINNED);
    if (pin) {
      lru_unlink(s, e);
      d.len_pin |= PINNED;
      s->pinned_bytes += cost;
    } else {
      d.len_pin &= ~PINNED;
      s->pinned_bytes -= cost;
      lru_push_head(s, e);
    }
  }
}

void disk_store_pin(disk_store* s, uint64_t file_id) { set_pinned(s, file_id, true); }
void disk_store_unpin(disk_store* s, uint64_t file_id) { set_pinned(s, file_id, false); }

void disk_store_flush(disk_store* s) {
  tarn_lock_guard g(s->qmu);
  if (!start_writers(s)) return;
  while (!s->queue.empty() || !s->inflight.empty() || s->settling) s->idle.wait(s->qmu);
}

disk_figures disk_store_figures(disk_store* s) {
  tarn_lock_guard g(s->mu);
  tarn_lock_guard q(s->qmu);
  return {s->used, s->bound, s->pages, s->hits, s->misses, s->pinned_bytes,
          s->queue.size() + s->inflight.size(), s->full};
}

double disk_store_index_bytes_per_page(disk_store* s) {
  tarn_lock_guard g(s->mu);
  if (s->pages == 0) return 0;
  double bytes = static_cast<double>(s->entries.capacity() * sizeof(disk_entry) + s->slots.capacity() * sizeof(uint32_t));
  return bytes / static_cast<double>(s->pages);
}

std::string disk_store_folder(disk_store* s) { return s->folder; }

void disk_store_index_fill(disk_store* s, uint64_t file_id, uint32_t pages, uint32_t len) {
  tarn_lock_guard g(s->mu);
  for (uint32_t p = 0; p < pages; p++) index_set(s, file_id, p, len, false);
}
