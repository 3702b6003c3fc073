// End-to-end tests of the status view, MOUNTPOINT/.tarn_settings/status:
// its fixed lines in order, each figure moving the right way after reads,
// writes, changes from another device and dropped connections, and an
// answer while the service is silent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

// The daemon's data connections by default (the first and three more).
const uint64_t kDataConnections = 4;

// Reads a file whole with O_DIRECT, around the kernel's page cache.
bool read_direct(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) return false;
  const size_t chunk = 1 << 20;
  void* buf = nullptr;
  if (posix_memalign(&buf, 4096, chunk) != 0) {
    close(fd);
    return false;
  }
  out->clear();
  ssize_t n;
  while ((n = read(fd, buf, chunk)) > 0) out->append(static_cast<char*>(buf), static_cast<size_t>(n));
  free(buf);
  close(fd);
  return n == 0;
}

const char* const kNames[] = {
    "account",           "server",          "tls",        "connection",          "change_stream", "reconnections",
    "requests_in_flight", "bytes_read",     "bytes_written", "cache_pages_used", "cache_pages_total",
    "cache_hits",        "cache_misses",    "unacked_write_bytes", "diffid",       "last_change_answer",
};

struct status_view {
  std::vector<std::pair<std::string, std::string>> lines;
  std::string text;

  std::string get(const std::string& name) const {
    for (auto& l : lines)
      if (l.first == name) return l.second;
    return "<missing " + name + ">";
  }
  uint64_t num(const std::string& name) const { return strtoull(get(name).c_str(), nullptr, 10); }
};

}  // namespace

class Status : public TarnMounted {
 protected:
  status_view Read() {
    status_view v;
    EXPECT_TRUE(read_file(P(".tarn_settings/status"), &v.text));
    std::istringstream in(v.text);
    std::string line;
    while (std::getline(in, line)) {
      size_t c = line.find(": ");
      EXPECT_NE(std::string::npos, c) << line;
      if (c != std::string::npos) v.lines.emplace_back(line.substr(0, c), line.substr(c + 2));
    }
    return v;
  }
  // Reads until pred holds for the view (the change stream and the
  // reconnection move the figures on their own threads).
  status_view WaitFor(const std::function<bool(const status_view&)>& pred) {
    status_view v;
    EXPECT_TRUE(poll_until([&] { return pred(v = Read()); }, std::chrono::seconds(30))) << v.text;
    return v;
  }
};

TEST_F(Status, FixedLinesComeFirstAndInOrder) {
  status_view v = WaitFor([](const status_view& s) { return s.get("change_stream") == "up"; });
  ASSERT_GE(v.lines.size(), std::size(kNames)) << v.text;
  for (size_t i = 0; i < std::size(kNames); i++) EXPECT_EQ(kNames[i], v.lines[i].first) << v.text;
  EXPECT_EQ(user_, v.get("account"));
  EXPECT_EQ("localhost:80", v.get("server"));
  EXPECT_EQ("no", v.get("tls"));
  EXPECT_EQ("up", v.get("connection"));
  EXPECT_EQ("0", v.get("reconnections"));
  EXPECT_EQ("0", v.get("requests_in_flight"));
  EXPECT_EQ("0", v.get("bytes_read"));
  EXPECT_EQ("0", v.get("bytes_written"));
  EXPECT_EQ("16384", v.get("cache_pages_total"));  // 1 GiB of 64 KiB pages
  EXPECT_EQ("0", v.get("unacked_write_bytes"));
  EXPECT_EQ(std::to_string(pid_), v.get("pid"));
  EXPECT_EQ(mnt_, v.get("mountpoint"));
  // Read-only, in every way.
  struct stat st;
  ASSERT_EQ(0, stat(P(".tarn_settings/status").c_str(), &st));
  EXPECT_EQ(0444u, st.st_mode & 07777);
  errno = 0;
  EXPECT_EQ(-1, open(P(".tarn_settings/status").c_str(), O_WRONLY));
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ(-1, truncate(P(".tarn_settings/status").c_str(), 0));
}

TEST_F(Status, FiguresMoveWithReadsWritesChangesAndDrops) {
  status_view v0 = WaitFor([](const status_view& s) { return s.get("change_stream") == "up"; });

  // A change from another device moves the stream's position and its time.
  const std::string data = random_bytes(300000, 5);
  ASSERT_EQ(0, tarnd_remote_write(user_, "/r.bin", data));
  ASSERT_TRUE(WaitExists("r.bin"));
  status_view v1 = WaitFor([&](const status_view& s) { return s.num("diffid") > v0.num("diffid"); });
  EXPECT_NE("never", v1.get("last_change_answer"));
  EXPECT_EQ(20u, v1.get("last_change_answer").size()) << v1.get("last_change_answer");  // 2024-05-01T12:00:00Z

  // A first read fetches pages: bytes read, misses, pages in use.
  std::string s;
  ASSERT_TRUE(read_file(P("r.bin"), &s));
  ASSERT_EQ(data, s);
  status_view v2 = Read();
  EXPECT_EQ(v1.num("bytes_read") + data.size(), v2.num("bytes_read"));
  EXPECT_GT(v2.num("cache_misses") + v2.num("cache_hits"), v1.num("cache_misses") + v1.num("cache_hits"));
  EXPECT_GE(v2.num("cache_pages_used"), (data.size() + 65535) / 65536);
  // The close of the file (and readahead past what was read) may still be
  // out for a moment.
  WaitFor([](const status_view& s) { return s.get("requests_in_flight") == "0"; });

  // A second read of the unchanged file is the kernel's: its pages were
  // kept, and the daemon sees nothing of it.
  ASSERT_TRUE(read_file(P("r.bin"), &s));
  status_view v2b = Read();
  EXPECT_EQ(v2.num("bytes_read"), v2b.num("bytes_read"));
  // Around the kernel's cache (O_DIRECT), the reads find the daemon's pages.
  ASSERT_TRUE(read_direct(P("r.bin"), &s));
  ASSERT_EQ(data, s);
  status_view v3 = Read();
  EXPECT_EQ(v2.num("bytes_read") + data.size(), v3.num("bytes_read"));
  EXPECT_GE(v3.num("cache_hits"), v2.num("cache_hits") + (data.size() + 65535) / 65536);
  EXPECT_EQ(v2.num("cache_misses"), v3.num("cache_misses"));

  // Writes count when accepted; once answered nothing is unacknowledged.
  const std::string w = random_bytes(100000, 6);
  ASSERT_TRUE(write_file(P("w.bin"), w));
  status_view v4 = WaitFor([](const status_view& s) { return s.get("unacked_write_bytes") == "0"; });
  EXPECT_EQ(v3.num("bytes_written") + w.size(), v4.num("bytes_written"));
  EXPECT_EQ(v3.num("bytes_read"), v4.num("bytes_read"));

  // Dropped connections: the data connections and the change stream's all
  // come back, each counted once.
  tarnd_drop_connections();
  const uint64_t conns = 1 + kDataConnections;
  status_view v5 = WaitFor([&](const status_view& s) {
    return s.num("reconnections") >= v4.num("reconnections") + conns && s.get("connection") == "up" &&
           s.get("change_stream") == "up";
  });
  EXPECT_EQ(v4.num("reconnections") + conns, v5.num("reconnections")) << v5.text;
  ASSERT_TRUE(read_file(P("w.bin"), &s));
  EXPECT_EQ(w, s);
}

TEST_F(Status, AnswersWhileTheServiceIsSilent) {
  ASSERT_EQ(0, tarnd_remote_write(user_, "/cold.bin", random_bytes(200000, 7)));
  ASSERT_TRUE(WaitExists("cold.bin"));
  // From now on every request is read and never answered.
  tarnd_add_fault({.command = "", .action = TARND_FAULT_STALL, .count = -1});
  std::thread reader([&] {
    std::string s;
    read_file(P("cold.bin"), &s);  // waits for the service, then fails
  });
  // The view answers meanwhile and shows the read waiting.
  status_view v = WaitFor([](const status_view& s) { return s.num("requests_in_flight") >= 1; });
  EXPECT_EQ("up", v.get("connection"));
  tarnd_clear_faults();
  tarnd_drop_connections();
  reader.join();
  WaitFor([](const status_view& s) { return s.get("connection") == "up" && s.get("requests_in_flight") == "0"; });
}
