// Settings folder and events queue: concurrent first use, stat records,
// getter texts, the setters' range checks, and the queue's order, split and
// one-hour expiry.
#include "tarn/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarn/cache/cache.h"
#include "tarn/events/events.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"

namespace {

std::atomic<int64_t> fake_now{1000000};
int64_t fake_clock() { return fake_now.load(); }

// The queue's clock is set before any record is queued in this process.
struct clock_setup {
  clock_setup() { events_now = fake_clock; }
} clock_setup_once;

void queue(const std::string& bytes) {
  event_piece p = {bytes.data(), bytes.size()};
  event_writev(&p, 1);
}

std::string take_event() {
  char buf[4096];
  size_t len = sizeof buf;
  get_events(buf, &len);
  return std::string(buf, len);
}

off_t events_size() {
  const struct stat* st = get_setting_stat("/events");
  return st ? st->st_size : -1;
}

void defaults() {
  fs_settings.page_size = 65536;
  fs_settings.cache_size = 1073741824;
  fs_settings.readahead_min = 65536;
  fs_settings.readahead_max = 8388608;
  fs_settings.readahead_max_sec = 12;
  fs_settings.use_ssl = 0;
}

std::string value_of(const char* name) {
  char buf[4096];
  size_t len = sizeof buf;
  EXPECT_EQ(get_setting(name, buf, &len), 0) << name;
  return std::string(buf, len);
}

int set(const char* name, const std::string& text) { return set_setting(name, text.c_str(), text.size()); }

// Runs first: two (and more) first requests arriving together initialise
// once, and initialisation takes no event off the queue.
TEST(Settings, ConcurrentFirstUseAndEventFreeInit) {
  defaults();
  queue("first record");
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      while (!go) {
      }
      bool ok;
      if (i % 2) {
        const char* const* names = list_settings();
        ok = names[0] && strcmp(names[0], "page_size") == 0 && names[6] && strcmp(names[6], "events") == 0 &&
             names[7] && strcmp(names[7], "status") == 0 && names[8] && strcmp(names[8], "pin") == 0 &&
             names[10] && strcmp(names[10], "pinned") == 0 && names[11] && strcmp(names[11], "events.txt") == 0 &&
             names[12] == nullptr;
      } else {
        const struct stat* st = get_setting_stat("/page_size");
        const struct stat* dir = get_setting_stat("");
        ok = st && st->st_size == 6 && dir && dir->st_size == 12;
      }
      if (ok) good++;
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(events_size(), 12);
  EXPECT_EQ(take_event(), "first record");
  EXPECT_EQ(events_size(), 0);
}

TEST(Settings, StatRecords) {
  const struct stat* dir = get_setting_stat("");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->st_mode, static_cast<mode_t>(040755));
  EXPECT_EQ(dir->st_nlink, 2u);
  EXPECT_EQ(dir->st_size, 12);
  EXPECT_EQ(dir->st_blocks, 1);
  EXPECT_EQ(dir->st_blksize, 4096);
  EXPECT_EQ(dir->st_uid, myuid);
  EXPECT_NE(dir->st_mtime, 0);
  EXPECT_EQ(dir->st_ctime, dir->st_mtime);
  EXPECT_EQ(dir->st_atime, dir->st_mtime);

  struct {
    const char* rest;
    off_t size;  // -1: none
    mode_t mode = 0100644;
  } cases[] = {
      {"/page_size", 6},  {"/cache_size", 11},     {"/readahead_min", 6}, {"/readahead_max", 8},
      {"/readahead_max_sec", 3}, {"/use_ssl", 2},  {"/events", 0, 0100600}, {"/status", 0, 0100444},
      {"/nope", -1},      {"/", -1},               {"/page_size/x", -1},  {"/page_sizeX", -1},
      {"/Page_size", -1},
  };
  for (const auto& c : cases) {
    const struct stat* st = get_setting_stat(c.rest);
    if (c.size < 0) {
      EXPECT_EQ(st, nullptr) << c.rest;
      continue;
    }
    ASSERT_NE(st, nullptr) << c.rest;
    EXPECT_EQ(st->st_mode, c.mode) << c.rest;
    EXPECT_EQ(st->st_nlink, 1u);
    EXPECT_EQ(st->st_size, c.size) << c.rest;
    EXPECT_EQ(st->st_blocks, (c.size + 511) / 512);
    EXPECT_EQ(st->st_blksize, 4096);
  }

  struct {
    const char* path;
    bool in;
  } paths[] = {
      {"/.tarn_settings", true},      {"/.tarn_settings/page_size", true}, {"/.tarn_settings/", true},
      {"/.tarn_settings_old", false}, {"/.tarn_settingsx/y", false},       {"/.tarn_setting", false},
      {"/a/.tarn_settings", false},   {"/", false},
  };
  for (const auto& p : paths) EXPECT_EQ(is_settings_path(p.path), p.in) << p.path;
}

TEST(Settings, GetterTexts) {
  defaults();
  EXPECT_EQ(value_of("page_size"), "65536\n");
  EXPECT_EQ(value_of("cache_size"), "1073741824\n");
  EXPECT_EQ(value_of("readahead_max_sec"), "12\n");
  EXPECT_EQ(value_of("use_ssl"), "0\n");
  char buf[8];
  size_t len = sizeof buf;
  ASSERT_EQ(get_setting("use_ssl", buf, &len), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[2], '\0');
  // A short buffer: what fits, and the full length.
  memset(buf, 'x', sizeof buf);
  len = 3;
  ASSERT_EQ(get_setting("page_size", buf, &len), 0);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(std::string(buf, 4), "655x");
  len = 6;
  ASSERT_EQ(get_setting("page_size", buf, &len), 0);
  EXPECT_EQ(std::string(buf, 7), "65536\nx");  // no room for the terminator
  len = sizeof buf;
  EXPECT_EQ(get_setting("nope", buf, &len), -ENOENT);
}

TEST(Settings, SetterRangeChecks) {
  struct {
    const char* name;
    const char* text;
    int rc;
    const char* after;  // the file's text afterwards
  } cases[] = {
      {"page_size", "131072", 0, "131072\n"},
      {"page_size", "131072\n", 0, "131072\n"},  // echo's line end
      {"page_size", " \t2048 \r\n\n", 0, "2048\n"},
      {"page_size", "100000", -EINVAL, "65536\n"},  // not a power of two
      {"page_size", "512", -EINVAL, "65536\n"},
      {"page_size", "8388608", -EINVAL, "65536\n"},
      {"page_size", "1024", 0, "1024\n"},
      {"page_size", "4194304", 0, "4194304\n"},
      {"page_size", "-1", -EINVAL, "65536\n"},
      {"page_size", "abc", -EINVAL, "65536\n"},
      {"page_size", "4096garbage", -EINVAL, "65536\n"},
      {"page_size", "+2048", -EINVAL, "65536\n"},
      {"page_size", "20 48", -EINVAL, "65536\n"},
      {"page_size", "", -EINVAL, "65536\n"},
      {"page_size", "\n", -EINVAL, "65536\n"},
      {"cache_size", "262143", -EINVAL, "1073741824\n"},
      {"cache_size", "262144", 0, "262144\n"},
      {"cache_size", "17179869184", 0, "17179869184\n"},
      {"cache_size", "17179869185", -EINVAL, "1073741824\n"},
      {"readahead_min", "8388609", -EINVAL, "65536\n"},
      {"readahead_min", "8388608", 0, "8388608\n"},
      {"readahead_min", "0", 0, "0\n"},
      {"readahead_min", "99999999999999999999", -EINVAL, "65536\n"},  // above 2^64-1
      {"readahead_max", "65535", -EINVAL, "8388608\n"},
      {"readahead_max", "65536", 0, "65536\n"},
      {"readahead_max", "-1", -EINVAL, "8388608\n"},
      {"readahead_max", "-5", -EINVAL, "8388608\n"},
      {"readahead_max", "18446744073709551615", 0, "18446744073709551615\n"},
      {"readahead_max", "18446744073709551616", -EINVAL, "8388608\n"},
      {"readahead_max_sec", "0042", 0, "42\n"},
      {"readahead_max_sec", "junk", -EINVAL, "12\n"},
      {"use_ssl", "1", 0, "1\n"},
      {"use_ssl", "0\n", 0, "0\n"},
      {"use_ssl", "7", -EINVAL, "0\n"},
      {"use_ssl", "x", -EINVAL, "0\n"},
      {"events", "anything", -EINVAL, nullptr},
      {"status", "1", -EACCES, nullptr},
      {"nope", "1", -ENOENT, nullptr},
  };
  for (const auto& c : cases) {
    defaults();
    std::string rest = std::string("/") + c.name;
    const struct stat* st = get_setting_stat(rest.c_str());
    off_t before = st ? st->st_size : 0;
    // The check alone answers the same and changes nothing.
    std::string was = c.after ? value_of(c.name) : "";
    EXPECT_EQ(check_setting(c.name, c.text, strlen(c.text)), c.rc) << c.name << "=" << c.text;
    if (c.after) {
      EXPECT_EQ(value_of(c.name), was) << c.name << "=" << c.text;
    }
    EXPECT_EQ(set(c.name, c.text), c.rc) << c.name << "=" << c.text;
    if (!c.after) continue;
    std::string now = value_of(c.name);
    EXPECT_EQ(now, c.after) << c.name << "=" << c.text;
    // The file size follows the stored value, not the written text; a
    // refused value leaves it alone.
    EXPECT_EQ(get_setting_stat(rest.c_str())->st_size, c.rc == 0 ? static_cast<off_t>(now.size()) : before)
        << c.name << "=" << c.text;
  }
  defaults();
  // The pool is rebuilt with the new page size.
  ASSERT_EQ(set("page_size", "131072"), 0);
  EXPECT_EQ(pool_page_size(), 131072u);
  // A page size that would leave fewer than four pages in the pool is refused.
  ASSERT_EQ(set("cache_size", "524288"), 0);
  EXPECT_EQ(set("page_size", "262144"), -EINVAL);
  EXPECT_EQ(value_of("page_size"), "131072\n");
  EXPECT_EQ(set("page_size", "65536"), 0);
  defaults();
}

// The status view: the fixed names first and in order, each value from its
// counter, and reading it changes nothing.
// A mount started with TLS keeps it: each reconnection logs in again with
// the token, which use_ssl 0 would send in clear. A plain mount may turn
// TLS on, and off again.
TEST(Settings, TlsFromTheStartCannotBeTurnedOff) {
  struct {
    bool from_start;
    const char* before;
    const char* text;
    int rc;
    const char* after;
  } cases[] = {
      {true, "1", "0\n", -EPERM, "1\n"},   {true, "1", "0", -EPERM, "1\n"},
      {true, "1", "1\n", 0, "1\n"},        {true, "1", "2", -EINVAL, "1\n"},
      {false, "0", "1\n", 0, "1\n"},       {false, "1", "0\n", 0, "0\n"},
  };
  for (const auto& c : cases) {
    defaults();
    tls_from_start = false;
    ASSERT_EQ(set("use_ssl", c.before), 0);
    tls_from_start = c.from_start;
    EXPECT_EQ(check_setting("use_ssl", c.text, strlen(c.text)), c.rc) << c.from_start << " " << c.text;
    EXPECT_EQ(set("use_ssl", c.text), c.rc) << c.from_start << " " << c.text;
    EXPECT_EQ(value_of("use_ssl"), c.after) << c.from_start << " " << c.text;
  }
  tls_from_start = false;
  defaults();
}

// The folder is the mounting user's: other users may read the settings and
// the status view, never the events (an open takes the owner's record), and
// write nothing; the owner and root may do both.
TEST(Settings, OnlyTheOwnerAndRootReadEventsOrWriteSettings) {
  myuid = 1000;
  const uid_t other = 65534;
  struct {
    const char* name;
    bool write;
    uid_t uid;
    int rc;
  } cases[] = {
      {"events", false, other, -EACCES},  {"events", false, 1000, 0},       {"events", false, 0, 0},
      {"events.txt", false, other, -EACCES}, {"events.txt", false, 1000, 0}, {"events.txt", false, 0, 0},
      {"cache_size", true, other, -EACCES}, {"cache_size", true, 1000, 0},  {"cache_size", true, 0, 0},
      {"cache_size", false, other, 0},    {"use_ssl", true, other, -EACCES}, {"status", false, other, 0},
      {"nope", false, 1000, -ENOENT},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setting_may_open(c.name, c.write, c.uid), c.rc) << c.name << " " << c.write << " " << c.uid;
  myuid = 0;
}

TEST(Settings, StatusViewNamesTheFiguresInOrder) {
  defaults();
  status_set(account, "alice");
  status_set(server, "files.example.net:8443");
  mount_status.connection = STREAM_RECONNECTING;
  mount_status.change_stream = STREAM_REPLAYING;
  mount_status.reconnections = 3;
  mount_status.requests_in_flight = 2;
  mount_status.bytes_read = 4096;
  mount_status.bytes_written = 10;
  mount_status.cache_pages_total = 16;
  mount_status.cache_pages_free = 12;
  mount_status.cache_hits = 7;
  mount_status.cache_misses = 1;
  mount_status.unacked_write_bytes = 5;
  mount_status.diffid = 99;
  mount_status.last_change_answer = 1394010423;  // Wed, 05 Mar 2014 09:07:03 UTC
  const char* want[][2] = {
      {"account", "alice"},         {"server", "files.example.net:8443"},
      {"tls", "no"},                {"connection", "reconnecting"},
      {"change_stream", "replaying"}, {"reconnections", "3"},
      {"requests_in_flight", "2"},  {"bytes_read", "4096"},
      {"bytes_written", "10"},      {"cache_pages_used", "4"},
      {"cache_pages_total", "16"},  {"cache_hits", "7"},
      {"cache_misses", "1"},        {"unacked_write_bytes", "5"},
      {"diffid", "99"},             {"last_change_answer", "2014-03-05T09:07:03Z"},
  };
  std::string text = value_of("status");
  EXPECT_EQ(text, value_of("status"));
  size_t pos = 0;
  for (const auto& w : want) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << w[0];
    EXPECT_EQ(text.substr(pos, end - pos), std::string(w[0]) + ": " + w[1]);
    pos = end + 1;
  }
  EXPECT_NE(text.find("\npid: "), std::string::npos) << text;
  mount_status.connection = STREAM_UP;
  mount_status.change_stream = STREAM_UP;
  mount_status.last_change_answer = 0;
  fs_settings.use_ssl = 1;
  text = value_of("status");
  EXPECT_NE(text.find("\ntls: yes\nconnection: up\nchange_stream: up\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nlast_change_answer: never\n"), std::string::npos) << text;
  defaults();
}

TEST(Events, QueueOrderAndSplit) {
  EXPECT_EQ(events_size(), 0);
  EXPECT_EQ(take_event(), "");  // an empty queue opens as an empty file
  queue("older");
  queue("younger");
  EXPECT_EQ(events_size(), 5);
  EXPECT_EQ(take_event(), "older");
  EXPECT_EQ(events_size(), 7);
  EXPECT_EQ(take_event(), "younger");
  EXPECT_EQ(take_event(), "");

  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  queue(big);
  queue("next");
  EXPECT_EQ(events_size(), 5000);
  EXPECT_EQ(take_event(), big.substr(0, 4096));
  EXPECT_EQ(events_size(), 904);
  EXPECT_EQ(take_event(), big.substr(4096));
  EXPECT_EQ(events_size(), 4);
  // Listing and attributes take nothing; a write is refused and queues nothing.
  list_settings();
  get_setting_stat("/events");
  EXPECT_EQ(set("events", "x"), -EINVAL);
  EXPECT_EQ(take_event(), "next");
  EXPECT_EQ(take_event(), "");

  // Pieces are joined in order into one record.
  event_piece pieces[3] = {{"ab", 2}, {"", 0}, {"cde", 3}};
  event_writev(pieces, 3);
  event_writev(pieces, 0);
  EXPECT_EQ(take_event(), "abcde");
  EXPECT_EQ(take_event(), "");  // the empty record
  EXPECT_EQ(events_size(), 0);
}

TEST(Events, ExpiryAfterOneHour) {
  int64_t t = fake_now;
  queue("at T");
  fake_now = t + 3600;
  queue("at T+3600");  // exactly an hour: the first stays
  EXPECT_EQ(events_size(), 4);
  fake_now = t + 3601;
  queue("at T+3601");  // drops only what is older than an hour
  EXPECT_EQ(events_size(), 9);
  EXPECT_EQ(take_event(), "at T+3600");
  EXPECT_EQ(take_event(), "at T+3601");
  EXPECT_EQ(take_event(), "");
  // An emptied queue takes new records again.
  fake_now = t + 100000;
  queue("later");
  EXPECT_EQ(take_event(), "later");
}

// ---- events.txt -------------------------------------------------------------

std::string record(uint64_t id, int32_t type, const std::string& text, int32_t declared = -1) {
  uint32_t len = declared < 0 ? static_cast<uint32_t>(text.size()) : static_cast<uint32_t>(declared);
  std::string r(16, '\0');
  memcpy(&r[0], &id, 8);
  memcpy(&r[8], &type, 4);
  memcpy(&r[12], &len, 4);
  return r + text;
}

std::string line_of(uint64_t number, int64_t t, const std::string& rec, size_t cap = 1024) {
  char out[1024];
  size_t n = event_line(number, t, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), out, cap);
  EXPECT_EQ(n, strlen(out));
  return std::string(out, n);
}

std::string events_text(size_t cap = 4096) {
  std::string buf(cap, '\0');
  size_t len = cap;
  get_events_text(&buf[0], &len);
  EXPECT_LE(len, cap);
  return buf.substr(0, len);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1) out.push_back(text.substr(a, b - a));
  return out;
}

TEST(EventsText, OneLineOfEachKind) {
  const int64_t t = 1735689599;  // 2024-12-31T23:59:59Z
  struct {
    std::string rec;
    const char* want;
  } cases[] = {
      {record(7, 1, "User a@b shared folder \"P\" with you."),
       "3 2024-12-31T23:59:59Z share-in 7 User a@b shared folder \"P\" with you.\n"},
      {record(8, 0, "User c accepted your share of folder \"Q\"."),
       "3 2024-12-31T23:59:59Z share-answer 8 User c accepted your share of folder \"Q\".\n"},
      {record(0, 2, ""), "3 2024-12-31T23:59:59Z stream-lost 0\n"},
      {record(0, 3, ""), "3 2024-12-31T23:59:59Z stream-back 0\n"},
      {record(1, -4, "x"), "3 2024-12-31T23:59:59Z type--4 1 x\n"},
      // Names never make a second line nor reach a terminal as controls.
      {record(9, 1, std::string("a\\b\nc\td\x1b[2J\x7f\0e\xc3\xa9", 16)),
       "3 2024-12-31T23:59:59Z share-in 9 a\\\\b\\nc\\td\\x1b[2J\\x7f\\x00e\xc3\xa9\n"},
      // The length field bounds the text; bytes past it are not shown, and
      // a length past the record's end shows what there is.
      {record(2, 1, "shown-not", 5), "3 2024-12-31T23:59:59Z share-in 2 shown\n"},
      {record(2, 1, "all", 50), "3 2024-12-31T23:59:59Z share-in 2 all\n"},
      // Bytes too short for a record.
      {"abc", "3 2024-12-31T23:59:59Z record 0 abc\n"},
      {"", "3 2024-12-31T23:59:59Z record 0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(3, t, c.rec), c.want);

  // A line cut to its room still ends with a line end and never holds half
  // an escape.
  std::string cut = line_of(3, t, record(1, 1, std::string(100, '\n')), 50);
  EXPECT_EQ(cut.size(), 49u);  // and the terminator: 50
  EXPECT_EQ(cut.back(), '\n');
  EXPECT_EQ(cut.find("\\n\\\n"), std::string::npos) << cut;
  EXPECT_EQ(line_of(3, t, "x", 1), "");
}

TEST(EventsText, TheLatestLinesAndReadingTakesNothing) {
  while (!take_event().empty()) {
  }
  std::string before = events_text();
  queue(record(11, 1, "one"));
  queue(record(12, 0, "two"));
  std::vector<std::string> lines = split_lines(events_text());
  ASSERT_GE(lines.size(), 2u);
  std::string one = lines[lines.size() - 2], two = lines.back();
  EXPECT_NE(one.find(" share-in 11 one"), std::string::npos) << one;
  EXPECT_NE(two.find(" share-answer 12 two"), std::string::npos) << two;
  EXPECT_EQ(std::stoull(two), std::stoull(one) + 1);
  // Reading it again, or taking the binary records, changes nothing.
  std::string now = events_text();
  EXPECT_EQ(events_text(), now);
  EXPECT_EQ(take_event(), record(11, 1, "one"));
  EXPECT_EQ(take_event(), record(12, 0, "two"));
  EXPECT_EQ(take_event(), "");
  EXPECT_EQ(events_text(), now);
  const struct stat* st = get_setting_stat("/events.txt");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->st_mode, static_cast<mode_t>(0100400));
  EXPECT_EQ(st->st_size, static_cast<off_t>(now.size()));
  EXPECT_EQ(value_of("events.txt"), now);
  EXPECT_EQ(set("events.txt", "x\n"), -EACCES);

  // The ring keeps the latest EVENT_LINES_KEPT, numbered on.
  uint64_t last = std::stoull(two);
  for (int i = 0; i < 150; i++) queue(record(100 + i, 1, "n" + std::to_string(i)));
  lines = split_lines(events_text(1 << 20));
  ASSERT_EQ(lines.size(), static_cast<size_t>(EVENT_LINES_KEPT));
  EXPECT_EQ(std::stoull(lines.front()), last + 51);
  EXPECT_EQ(std::stoull(lines.back()), last + 150);
  EXPECT_NE(lines.back().find(" 249 n149"), std::string::npos) << lines.back();
  // A smaller room holds the newest whole lines.
  std::string small = events_text(200);
  EXPECT_LE(small.size(), 200u);
  EXPECT_GT(small.size(), 100u);
  EXPECT_EQ(small.back(), '\n');
  EXPECT_EQ(split_lines(small).back(), lines.back());
  EXPECT_EQ(split_lines(small).front().find(' '), std::to_string(std::stoull(split_lines(small).front())).size());
  // What an open sees fits its 4096 bytes, and stat says how much that is.
  std::string open_text = events_text(4096);
  st = get_setting_stat("/events.txt");
  EXPECT_EQ(st->st_size, static_cast<off_t>(open_text.size()));
  while (!take_event().empty()) {
  }
  (void)before;
}

}  // namespace
