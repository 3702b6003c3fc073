// End-to-end tests of reading through a mount: files of the sizes around a
// page read back exactly with cat, cp and md5sum; random reads from several
// threads and processes; content changed by another device read afresh;
// retries of failed page fetches; a service that stops answering; open
// files that outlive their remote entry; and the settings files with the
// events queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "lib/binapi/result_codes.h"
#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

// Writes text to a settings file through one handle, emptied through the
// handle first: the result of the write, and of the close, which applies
// the value.
struct setting_write {
  ssize_t written;
  int write_errno;
  int close_rc;
  int close_errno;
};
setting_write write_setting(const std::string& path, const std::string& text) {
  setting_write r{-1, 0, -1, 0};
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0 || ftruncate(fd, 0) != 0) {
    r.close_errno = errno;
    if (fd >= 0) close(fd);
    return r;
  }
  r.written = write(fd, text.data(), text.size());
  r.write_errno = r.written < 0 ? errno : 0;
  r.close_rc = close(fd);
  r.close_errno = r.close_rc == 0 ? 0 : errno;
  return r;
}

std::string read_text(const std::string& path) {
  std::string s;
  if (!read_file(path, &s)) return "<unreadable: " + std::string(strerror(errno)) + ">";
  return s;
}

}  // namespace

class Read : public TarnMount {
 protected:
  // Imports files of the given names and contents, then mounts.
  void ImportAndMount(const std::vector<std::pair<std::string, std::string>>& files,
                      const mount_options& o = {}) {
    std::string src = scratch_ + "/src";
    ASSERT_EQ(0, sh("mkdir -p " + shq(src)));
    for (auto& f : files) ASSERT_TRUE(write_file(src + "/" + f.first, f.second));
    Import(src);
    ASSERT_TRUE(Mount(o));
  }
};

TEST_F(Read, FilesOfPageEdgeSizesReadBackExactly) {
  const size_t page = 65536;
  const std::vector<size_t> sizes = {0, 1, page - 1, page, page + 1, 2 * page, 3 * 1048576 + 17, 9 * 1048576};
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < sizes.size(); i++)
    files.push_back({"f" + std::to_string(sizes[i]), random_bytes(sizes[i], 100 + i)});
  ImportAndMount(files);
  if (HasFatalFailure()) return;

  for (auto& f : files) {
    std::string back;
    ASSERT_TRUE(read_file(P(f.first), &back)) << f.first << ": " << strerror(errno);
    EXPECT_EQ(f.second.size(), back.size()) << f.first;
    EXPECT_EQ("", describe_diff(back, f.second)) << f.first;
    // Tools: cat, cp and md5sum agree with the source.
    std::string local = scratch_ + "/src/" + f.first;
    std::string out;
    EXPECT_EQ(0, sh("cat " + shq(P(f.first)) + " | cmp - " + shq(local), &out)) << f.first << out;
    EXPECT_EQ(0, sh("cp " + shq(P(f.first)) + " " + shq(scratch_ + "/copy") + " && cmp " +
                        shq(scratch_ + "/copy") + " " + shq(local),
                    &out))
        << f.first << out;
    out.clear();
    EXPECT_EQ(0, sh("md5sum < " + shq(P(f.first)), &out));
    EXPECT_EQ(md5_hex(f.second) + "  -\n", out) << f.first;
  }
  // A second read comes from the cache and is the same.
  std::string back;
  ASSERT_TRUE(read_file(P("f9437184"), &back));
  EXPECT_TRUE(back == files.back().second);
}

TEST_F(Read, RandomReadsFromThreadsOnOneAndOnSeveralHandles) {
  std::string data = random_bytes(5 * 1048576 + 123, 5);
  ImportAndMount({{"r.bin", data}});
  if (HasFatalFailure()) return;
  int shared_fd = open(P("r.bin").c_str(), O_RDONLY);
  ASSERT_GE(shared_fd, 0);
  std::atomic<int> bad{0};
  auto reader = [&](int t) {
    int own = open(P("r.bin").c_str(), O_RDONLY);
    if (own < 0) {
      bad++;
      return;
    }
    uint64_t x = 0x12345 + t;
    std::string buf;
    for (int i = 0; i < 400; i++) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      size_t off = (x >> 17) % (data.size() + 100);
      size_t len = 1 + (x >> 40) % 300000;
      buf.resize(len);
      int fd = (i & 1) ? own : shared_fd;
      ssize_t n = pread(fd, &buf[0], len, static_cast<off_t>(off));
      size_t want = off >= data.size() ? 0 : std::min(len, data.size() - off);
      if (n != static_cast<ssize_t>(want) || memcmp(buf.data(), data.data() + std::min(off, data.size()), want) != 0)
        bad++;
    }
    close(own);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) threads.emplace_back(reader, t);
  for (auto& t : threads) t.join();
  close(shared_fd);
  EXPECT_EQ(0, bad.load());
}

// Eight readers spread over the data connections; dropped connections and
// payloads cut short on some of them while they read heal like a drop of
// the only connection once did: every file reads back whole.
TEST_F(Read, EightProcessesReadEightFilesAtOnce) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 8; i++) files.push_back({"p" + std::to_string(i), random_bytes(2 * 1048576 + i * 4099, 40 + i)});
  ImportAndMount(files);
  if (HasFatalFailure()) return;
  struct {
    const char* name;
    std::vector<tarnd_fault> faults;
    size_t reconnections;  // connections the faults cost
  } cases[] = {
      {"no fault", {}, 0},
      {"three connections dropped",
       {{.command = "file_pread", .action = TARND_FAULT_DELAY, .count = 20, .delay_ms = 5},
        {.command = "file_pread", .action = TARND_FAULT_DROP, .count = 3}},
       3},
      {"payloads cut short", {{.command = "file_pread", .action = TARND_FAULT_SHORT, .count = 3}}, 3},
  };
  auto count = [](const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
  };
  for (auto& c : cases) {
    // A fresh mount: nothing of the files is cached yet.
    ASSERT_TRUE(Remount()) << c.name;
    size_t before = count(Log(), "cancel_all_and_reconnect\n");
    tarnd_clear_faults();
    for (const tarnd_fault& f : c.faults) tarnd_add_fault(f);
    std::string cmd = "set -e; cd " + shq(mnt_) + "; for i in 0 1 2 3 4 5 6 7; do cat p$i > " + shq(scratch_) +
                      "/out$i & done; wait; for i in 0 1 2 3 4 5 6 7; do cmp p$i " + shq(scratch_) +
                      "/src/p$i; cmp " + shq(scratch_) + "/out$i " + shq(scratch_) + "/src/p$i; done";
    std::string out;
    EXPECT_EQ(0, sh(cmd, &out)) << c.name << ": " << out;
    // Each fault costs a connection, at most its own (a send that meets one
    // gone costs one more; two faults that meet one connection before it
    // closes cost it once); nothing else is replaced.
    size_t replaced = count(Log(), "cancel_all_and_reconnect\n") - before;
    EXPECT_GE(replaced, c.reconnections ? 1u : 0u) << c.name;
    EXPECT_LE(replaced, 2 * c.reconnections) << c.name;
  }
  tarnd_clear_faults();
}

TEST_F(Read, ContentChangedByAnotherDeviceIsReadAfreshAfterRevalidation) {
  const size_t page = 65536;
  std::string old_a = random_bytes(3 * page + 10, 1), old_b = random_bytes(2 * page, 2);
  ImportAndMount({{"a.bin", old_a}, {"b.bin", old_b}});
  if (HasFatalFailure()) return;
  std::string s;
  ASSERT_TRUE(read_file(P("a.bin"), &s));
  ASSERT_TRUE(s == old_a);
  ASSERT_TRUE(read_file(P("b.bin"), &s));
  ASSERT_TRUE(s == old_b);

  // Same size, other bytes in the first and the last page only.
  std::string new_a = old_a;
  new_a[5] ^= 0x55;
  new_a[3 * page + 3] ^= 0x55;
  ASSERT_EQ(0, tarnd_remote_write(user_, "/a.bin", new_a));
  // Cached pages of the older state are checked by the first read after the
  // mirror has heard of the change, and it brings the new content.
  EXPECT_TRUE(poll_until([&] { return read_file(P("a.bin"), &s) && s == new_a; }, std::chrono::seconds(60)))
      << "still reading the old content";
  tarnd_clear_requests();
  ASSERT_TRUE(read_file(P("a.bin"), &s));
  EXPECT_EQ("", describe_diff(s, new_a));
  ASSERT_TRUE(read_file(P("b.bin"), &s));
  EXPECT_EQ("", describe_diff(s, old_b));
  // b.bin did not change: its cached pages are served without a fetch.
  for (const auto& r : tarnd_requests()) EXPECT_NE("file_pread", r.command) << "a page was fetched again";

  // A shorter replacement: the new size and bytes.
  std::string short_a = random_bytes(page / 2, 9);
  ASSERT_EQ(0, tarnd_remote_write(user_, "/a.bin", short_a));
  EXPECT_TRUE(poll_until([&] { return read_file(P("a.bin"), &s) && s == short_a; }, std::chrono::seconds(60)));
}

// The kernel keeps a file's pages across opens while the file is what they
// were read from: a second open of an unchanged file costs the service no
// page, one changed by another device in between is read new at the next
// open, and one written through this mount reads back its own bytes.
TEST_F(Read, KernelKeepsPagesAcrossOpensOnlyOfAnUnchangedFile) {
  const size_t page = 65536;
  std::string data = random_bytes(40 * page + 123, 21);
  // The daemon's own cache is too small for the file: what is not fetched
  // again is what the kernel kept.
  mount_options small_cache;
  small_cache.extra = {"--cache_size", std::to_string(8 * page)};
  ImportAndMount({{"k.bin", data}}, small_cache);
  if (HasFatalFailure()) return;
  auto pages_fetched = [] {
    int n = 0;
    for (const auto& r : tarnd_requests())
      if (r.command == "file_pread" || r.command == "file_pread_ifmod") n++;
    return n;
  };
  std::string s;
  ASSERT_TRUE(read_file(P("k.bin"), &s));
  ASSERT_EQ("", describe_diff(s, data));
  tarnd_clear_requests();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(read_file(P("k.bin"), &s));
    EXPECT_EQ("", describe_diff(s, data));
  }
  EXPECT_EQ(pages_fetched(), 0) << "an unchanged file was fetched again";

  // Changed elsewhere, same size: the open after the change reaches the
  // mirror drops the kernel's pages.
  std::string other = data;
  other[7] ^= 0x5a;
  other[20 * page + 1] ^= 0x5a;
  ASSERT_EQ(0, tarnd_remote_write(user_, "/k.bin", other));
  EXPECT_TRUE(poll_until([&] { return read_file(P("k.bin"), &s) && s == other; }))
      << "the second open kept the old pages: " << describe_diff(s, other);
  // The change's invalidation of the kernel's pages is queued apart from
  // the mirror, so it may still land after the read above and cost one
  // fetch more: from then on the new content is kept.
  EXPECT_TRUE(poll_until([&] {
    tarnd_clear_requests();
    return read_file(P("k.bin"), &s) && s == other && pages_fetched() == 0;
  }, std::chrono::seconds(20))) << "the new content was not kept";
  EXPECT_EQ("", describe_diff(s, other));

  // Written through this mount, in place and past the end.
  std::string own = other;
  own.replace(3 * page, 5, "hello");
  own += "tail";
  {
    int fd = open(P("k.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, pwrite(fd, "hello", 5, 3 * page));
    ASSERT_EQ(4, pwrite(fd, "tail", 4, static_cast<off_t>(other.size())));
    ASSERT_EQ(0, close(fd));
  }
  ASSERT_TRUE(read_file(P("k.bin"), &s));
  EXPECT_EQ("", describe_diff(s, own));
  // And once the change stream has brought this mount's own change back,
  // the file stays its own bytes and is kept again.
  EXPECT_TRUE(poll_until([&] {
    tarnd_clear_requests();
    return read_file(P("k.bin"), &s) && s == own && read_file(P("k.bin"), &s) && s == own &&
           pages_fetched() == 0;
  })) << describe_diff(s, own);
}

TEST_F(Read, FailedPageFetchesAreRetriedAndTheDataIsRight) {
  struct fault_case {
    const char* name;
    tarnd_fault fault;
  };
  const std::vector<fault_case> cases = {
      {"descriptor lost (RC_BAD_FD)",
       {.command = "file_pread", .action = TARND_FAULT_ERROR, .count = 1, .code = RC_BAD_FD}},
      {"descriptor lost (RC_READ_FAILED)",
       {.command = "file_pread", .action = TARND_FAULT_ERROR, .count = 1, .code = RC_READ_FAILED}},
      {"payload cut short", {.command = "file_pread", .action = TARND_FAULT_SHORT, .count = 1}},
      {"connection dropped", {.command = "file_pread", .action = TARND_FAULT_DROP, .count = 1}},
      {"slow answer", {.command = "file_pread", .action = TARND_FAULT_DELAY, .count = 2, .delay_ms = 1500}},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < cases.size(); i++)
    files.push_back({"c" + std::to_string(i), random_bytes(4 * 65536 + 77, 300 + i)});
  ImportAndMount(files);
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < cases.size(); i++) {
    tarnd_clear_faults();
    tarnd_add_fault(cases[i].fault);
    std::string s;
    EXPECT_TRUE(read_file(P(files[i].first), &s)) << cases[i].name << ": " << strerror(errno);
    EXPECT_EQ("", describe_diff(s, files[i].second)) << cases[i].name << ": " << s.size() << " bytes";
  }
  tarnd_clear_faults();
}

TEST_F(Read, ServiceThatStopsAnsweringFailsTheReadThenRecovers) {
  std::string data = random_bytes(3 * 65536, 8);
  // The stages of the wait and the silence that reconnects, shortened from
  // 3 s, 30 s and 10 s.
  mount_options quick;
  quick.extra = {"--set", "first_wait_ms=300", "--set", "timeout=1", "--set", "stall_ms=500"};
  ImportAndMount({{"s.bin", data}, {"t.bin", data}}, quick);
  if (HasFatalFailure()) return;
  tarnd_add_fault({.command = "file_pread", .action = TARND_FAULT_STALL, .count = -1});
  int fd = open(P("s.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4096];
  errno = 0;
  ssize_t n = read(fd, buf, sizeof buf);
  EXPECT_EQ(-1, n);
  EXPECT_EQ(ENOTCONN, errno) << strerror(errno);
  close(fd);
  tarnd_clear_faults();
  std::string s;
  EXPECT_TRUE(poll_until([&] { return read_file(P("t.bin"), &s) && s == data; }, std::chrono::seconds(60)));
  EXPECT_TRUE(read_file(P("s.bin"), &s));
  EXPECT_EQ("", describe_diff(s, data));
}

TEST_F(Read, OpenFilesOutliveTheirRemoteEntry) {
  std::string data = random_bytes(200000, 12);
  ImportAndMount({{"keep.bin", data}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(0, tarnd_remote_mkdir(user_, "/dir"));
  ASSERT_EQ(0, tarnd_remote_write(user_, "/dir/in.bin", data));
  ASSERT_TRUE(WaitExists("dir/in.bin"));

  int a = open(P("keep.bin").c_str(), O_RDONLY);
  int b = open(P("dir/in.bin").c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  char first[10];
  ASSERT_EQ(10, pread(a, first, 10, 0));
  // Another device deletes the file, and the folder together with its file.
  ASSERT_EQ(0, tarnd_remote_delete(user_, "/keep.bin"));
  ASSERT_EQ(0, tarnd_remote_delete(user_, "/dir/in.bin"));
  ASSERT_EQ(0, tarnd_remote_delete(user_, "/dir"));
  ASSERT_TRUE(WaitGone("keep.bin"));
  ASSERT_TRUE(WaitGone("dir"));
  for (int fd : {a, b}) {
    std::string back(data.size() + 10, '\0');
    ssize_t n = pread(fd, &back[0], back.size(), 0);
    EXPECT_EQ(static_cast<ssize_t>(data.size()), n) << strerror(errno);
    back.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ("", describe_diff(back, data));
    EXPECT_EQ(0, close(fd));
  }
}

TEST_F(Read, FoldersCannotBeOpenedForWriting) {
  ImportAndMount({{"x", "x"}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(0, tarnd_remote_mkdir(user_, "/folder"));
  ASSERT_TRUE(WaitExists("folder"));
  errno = 0;
  EXPECT_EQ(-1, open(P("folder").c_str(), O_WRONLY));
  EXPECT_EQ(EISDIR, errno);
  int fd = open(P("folder").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char c;
  errno = 0;
  EXPECT_EQ(-1, read(fd, &c, 1));
  EXPECT_EQ(EISDIR, errno);
  close(fd);
}

// ---- Settings files -----------------------------------------------------------

class Settings : public Read {};

TEST_F(Settings, ValuesReadAndWritten) {
  std::string data = random_bytes(5 * 65536 + 999, 21);
  ImportAndMount({{"d.bin", data}, {"e.bin", data}});
  if (HasFatalFailure()) return;
  const std::string dir = P(".tarn_settings/");
  EXPECT_EQ("65536\n", read_text(dir + "page_size"));
  EXPECT_EQ("0\n", read_text(dir + "use_ssl"));
  EXPECT_EQ("65536\n", read_text(dir + "readahead_min"));
  EXPECT_EQ("8388608\n", read_text(dir + "readahead_max"));
  EXPECT_EQ("12\n", read_text(dir + "readahead_max_sec"));

  std::string s;
  ASSERT_TRUE(read_file(P("d.bin"), &s));  // something in the cache
  ASSERT_TRUE(s == data);

  // A new page size rebuilds the pool; reads stay right.
  setting_write w = write_setting(dir + "page_size", "131072\n");
  EXPECT_EQ(7, w.written);
  EXPECT_EQ(0, w.close_rc) << strerror(w.close_errno);
  EXPECT_EQ("131072\n", read_text(dir + "page_size"));
  struct stat st;
  ASSERT_EQ(0, stat((dir + "page_size").c_str(), &st));
  EXPECT_EQ(7, st.st_size);
  EXPECT_TRUE(read_file(P("d.bin"), &s));
  EXPECT_EQ("", describe_diff(s, data));
  EXPECT_TRUE(read_file(P("e.bin"), &s));
  EXPECT_EQ("", describe_diff(s, data));

  // Rejected lines fail the write with EINVAL; without a line end the
  // close fails instead. Neither changes anything.
  for (const char* bad : {"100000\n", "512\n", "8388608\n", "-1\n"}) {
    w = write_setting(dir + "page_size", bad);
    EXPECT_EQ(-1, w.written) << bad;
    EXPECT_EQ(EINVAL, w.write_errno) << bad;
    EXPECT_EQ(0, w.close_rc) << bad;
  }
  for (const char* bad : {"100000", "-1"}) {
    w = write_setting(dir + "page_size", bad);
    EXPECT_EQ(-1, w.close_rc) << bad;
    EXPECT_EQ(EINVAL, w.close_errno) << bad;
  }
  EXPECT_EQ("131072\n", read_text(dir + "page_size"));
  w = write_setting(dir + "cache_size", "262143");
  EXPECT_EQ(EINVAL, w.close_errno);
  w = write_setting(dir + "cache_size", "17179869185");
  EXPECT_EQ(EINVAL, w.close_errno);

  // The stored text is the value's, not what was written.
  w = write_setting(dir + "readahead_max_sec", "0042");
  EXPECT_EQ(0, w.close_rc);
  EXPECT_EQ("42\n", read_text(dir + "readahead_max_sec"));
  ASSERT_EQ(0, stat((dir + "readahead_max_sec").c_str(), &st));
  EXPECT_EQ(3, st.st_size);

  // The shell way: the redirection opens with O_TRUNC, which truncates by
  // path first. /bin/echo, unlike the shell's own echo, reports a failed close.
  std::string out;
  EXPECT_EQ(0, sh("/bin/echo 65536 > " + shq(dir + "page_size"), &out)) << out;
  EXPECT_EQ("65536\n", read_text(dir + "page_size"));
  EXPECT_NE(0, sh("/bin/echo 100000 > " + shq(dir + "page_size"), &out));
  EXPECT_EQ("65536\n", read_text(dir + "page_size"));
}

// What shells do with a settings file: "echo V > F" opens with O_TRUNC,
// closes its first descriptor (a flush of the emptied text), writes "V\n" and
// closes; printf writes without a line end. Only a whole value is applied,
// and a bad line fails the write, which the shell reports.
TEST_F(Settings, ShellRedirectionsApplyWholeValuesOrFailTheWrite) {
  ImportAndMount({{"x", "x"}});
  if (HasFatalFailure()) return;
  const std::string dir = P(".tarn_settings/");
  struct shell_case {
    const char* command;   // run in dir
    bool ok;               // the shell's status is 0
    const char* file;
    const char* after;     // the file's text afterwards
  } cases[] = {
      {"echo 131072 > page_size", true, "page_size", "131072\n"},
      {"echo 12 > page_size", false, "page_size", "131072\n"},
      {"echo 4096garbage > page_size", false, "page_size", "131072\n"},
      {"echo -5 > readahead_max", false, "readahead_max", "8388608\n"},
      {"echo > readahead_min", false, "readahead_min", "65536\n"},
      {": > readahead_min", true, "readahead_min", "65536\n"},
      // The shell does not report a failed close: the value is kept.
      {"printf 99999999999999999999 > readahead_min", true, "readahead_min", "65536\n"},
      {"printf %s -5 > readahead_max", true, "readahead_max", "8388608\n"},
      {"printf %s +5 > readahead_max_sec", true, "readahead_max_sec", "12\n"},
      {"printf 4096 > readahead_min", true, "readahead_min", "4096\n"},
      {"echo 1 > use_ssl && echo 0 > use_ssl", true, "use_ssl", "0\n"},
      {"echo 2 > use_ssl", false, "use_ssl", "0\n"},
      {"/bin/echo 65536 > page_size", true, "page_size", "65536\n"},
      {"/bin/echo 100000 > page_size", false, "page_size", "65536\n"},
  };
  for (const shell_case& c : cases) {
    std::string out;
    int rc = sh("cd " + shq(dir) + " && " + c.command, &out);
    EXPECT_EQ(c.ok, rc == 0) << c.command << ": " << out;
    if (!c.ok) {
      EXPECT_NE(std::string::npos, out.find("Invalid argument")) << c.command << ": " << out;
    }
    EXPECT_EQ(c.after, read_text(dir + c.file)) << c.command;
  }
  std::string out;
  EXPECT_NE(0, sh("echo 1 > " + shq(dir + "status"), &out));
  EXPECT_NE(std::string::npos, out.find("Permission denied")) << out;
}

TEST_F(Settings, HugeReadaheadDoesNotHangARead) {
  std::string data = random_bytes(6 * 1048576, 31);
  ImportAndMount({{"h.bin", data}});
  if (HasFatalFailure()) return;
  const std::string dir = P(".tarn_settings/");
  setting_write w = write_setting(dir + "readahead_max", "18446744073709551615");
  EXPECT_EQ(0, w.close_rc) << strerror(w.close_errno);
  EXPECT_EQ("18446744073709551615\n", read_text(dir + "readahead_max"));
  // A small pool makes the window far larger than the pool.
  w = write_setting(dir + "cache_size", std::to_string(16 * 65536));
  EXPECT_EQ(0, w.close_rc) << strerror(w.close_errno);
  std::string s;
  EXPECT_TRUE(read_file(P("h.bin"), &s));
  EXPECT_EQ("", describe_diff(s, data));
}

TEST_F(Settings, EventsFileDeliversShareRecordsInOrder) {
  ImportAndMount({{"x", "x"}});
  if (HasFatalFailure()) return;
  const std::string events = P(".tarn_settings/events");
  ASSERT_EQ(0, tarnd_remote_share_event(user_, "requestsharein", {{"sharename", "Photos"}, {"frommail", "ann@example.org"}},
                                        {{"folderid", 0}}));
  ASSERT_EQ(0, tarnd_remote_share_event(user_, "acceptedshareout", {{"sharename", "Work"}, {"tomail", "bob@example.org"}},
                                        {{"folderid", 0}}));
  auto text_of = [](const std::string& rec, int32_t* type) {
    if (rec.size() < 16) return std::string("<short record>");
    uint32_t len;
    memcpy(type, rec.data() + 8, 4);
    memcpy(&len, rec.data() + 12, 4);
    if (rec.size() != 16 + len)
      return "<record of " + std::to_string(rec.size()) + " bytes with text length " + std::to_string(len) + ": " +
             rec.substr(16) + ">";
    return rec.substr(16);
  };
  // The records arrive with the change stream; the file's size shows the
  // first one without taking it. Each open takes one.
  struct stat st;
  ASSERT_TRUE(poll_until([&] { return stat(events.c_str(), &st) == 0 && st.st_size > 0; }));
  EXPECT_EQ(16 + 53, st.st_size);
  std::string rec;
  ASSERT_TRUE(read_file(events, &rec));
  int32_t type = -1;
  EXPECT_EQ("User ann@example.org shared folder \"Photos\" with you.", text_of(rec, &type));
  EXPECT_EQ(1, type);
  ASSERT_TRUE(read_file(events, &rec));
  EXPECT_EQ("User bob@example.org accepted your share of folder \"Work\".", text_of(rec, &type));
  EXPECT_EQ(0, type);
  ASSERT_TRUE(read_file(events, &rec));
  EXPECT_EQ("", rec);

  // Nothing can be written to it.
  setting_write w = write_setting(events, "x");
  EXPECT_EQ(-1, w.close_rc);
  EXPECT_EQ(EINVAL, w.close_errno);
}

TEST_F(Settings, DroppedChangeStreamQueuesConnectionRecords) {
  ImportAndMount({{"x", "x"}});
  if (HasFatalFailure()) return;
  const std::string events = P(".tarn_settings/events");
  tarnd_drop_connections();
  std::vector<int32_t> types;
  // Lost (2), then back (3): 16-byte records with id 0 and no text. The
  // file is opened only while its size shows a record, since an open takes
  // the record whatever the read then gets.
  EXPECT_TRUE(poll_until(
      [&] {
        struct stat st;
        if (stat(events.c_str(), &st) != 0 || st.st_size == 0) return false;
        std::string rec;
        if (!read_file(events, &rec) || rec.empty()) return types.size() >= 2;
        int32_t type = -1;
        uint64_t id = 1;
        uint32_t len = 1;
        if (rec.size() == 16) {
          memcpy(&id, rec.data(), 8);
          memcpy(&type, rec.data() + 8, 4);
          memcpy(&len, rec.data() + 12, 4);
        }
        types.push_back(id == 0 && len == 0 ? type : -1);
        return types.size() >= 2;
      },
      std::chrono::seconds(30)));
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(2, types[0]);
  EXPECT_EQ(3, types[1]);
}
